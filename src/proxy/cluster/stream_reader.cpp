#include "proxy/cluster/stream_reader.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/cluster/stream_reply.h"

#include <hiredis/hiredis.h>

#include <string_view>
#include <utility>

namespace wsgate::proxy {

namespace {

// The range of no entry: what a stream not placed yet reads with its first look.
constexpr std::string_view kNoEntry = "+";
// The entries read at most per stream and step: large enough to pass a
// node's full load in few steps, small enough to keep one reply modest.
constexpr std::string_view kReadCount = "1000";
// How long one wait for a new entry lasts: it counts towards the reply
// deadline, so that a stalled Redis is noticed soon after the deadline.
constexpr std::string_view kWaitMs = "500";
constexpr std::chrono::milliseconds kWait{500};
// The pause after a read Redis refused, before the next.
constexpr std::chrono::seconds kRefusedPause{1};

StreamReader* readerOf(void* owner) { return static_cast<StreamReader*>(owner); }

}  // namespace

StreamReader::StreamReader(const ClusterStrand& strand, std::string clusterName, RedisLink::AddressSource source,
                           std::optional<std::string> password, std::chrono::milliseconds replyDeadline,
                           std::vector<std::string> streams, std::size_t maxEnvelopeBytes, Hooks hooks)
    : clusterName_(std::move(clusterName)),
      streams_(std::move(streams)),
      maxEnvelopeBytes_(maxEnvelopeBytes),
      hooks_(std::move(hooks)),
      link_(strand, std::move(source), std::move(password), replyDeadline,
            {[this] { read(); },
             [this](const std::string& why) {
               reading_ = false;
               retryTimer_.cancel();
               hooks_.down(why);
             }}),
      retryTimer_(strand),
      cursors_(streams_.size()) {}

void StreamReader::read() {
  const auto queued = [](void*, const redisReply*) {};
  const std::string_view multi[] = {"MULTI"};
  link_.Command(queued, this, multi);
  // In one transaction with the ranges, so that what a stream trimmed is
  // known exactly against the entries read.
  for (const std::string& stream : streams_) {
    const std::string_view look[] = {"XINFO", "STREAM", stream};
    link_.Command(queued, this, look);
  }
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const std::string after = "(" + cursors_[i].Last().Text();
    const bool placed = cursors_[i].Placed();
    const std::string_view range[] = {"XRANGE", streams_[i], placed ? std::string_view(after) : kNoEntry, "+",
                                      "COUNT", kReadCount};
    link_.Command(queued, this, range);
  }
  const std::string_view exec[] = {"EXEC"};
  link_.Command(onRead, this, exec);
}

void StreamReader::wait() {
  std::vector<std::string> lastIds;
  lastIds.reserve(cursors_.size());
  for (const StreamCursor& cursor : cursors_) lastIds.push_back(cursor.Last().Text());
  std::vector<std::string_view> args{"XREAD", "COUNT", "1", "BLOCK", kWaitMs, "STREAMS"};
  args.insert(args.end(), streams_.begin(), streams_.end());
  args.insert(args.end(), lastIds.begin(), lastIds.end());
  link_.Command(onWaited, this, args, kWait);
}

void StreamReader::onRead(void* owner, const redisReply* reply) {
  if (reply) readerOf(owner)->applyRead(*reply);
}

// Whatever the wait ends with, a new entry or none, the next read tells.
void StreamReader::onWaited(void* owner, const redisReply* reply) {
  if (reply) readerOf(owner)->read();
}

void StreamReader::applyRead(const redisReply& reply) {
  const std::optional<std::vector<StreamRead>> reads = ParseStreamReads(reply, streams_.size(), maxEnvelopeBytes_);
  if (!reads) {
    refusedRead(&reply);
    return;
  }
  refusalLogged_ = false;
  if (!reading_) {
    reading_ = true;
    hooks_.reading();
  }
  bool again = false;
  for (std::size_t i = 0; i < reads->size(); ++i) {
    const StreamRead& read = (*reads)[i];
    StreamCursor& cursor = cursors_[i];
    const StreamCursor::Verdict verdict = cursor.Look(read.look);
    if (verdict.missed > 0) hooks_.missed(streams_[i], verdict.missed);
    again = again || verdict.restarted || !read.entries.empty();
    if (!verdict.useEntries) continue;
    for (const StreamEntry& entry : read.entries) {
      cursor.Passed(entry.id);
      if (entry.envelope) {
        hooks_.entry(*entry.envelope);
      } else {
        hooks_.refused();
      }
    }
  }
  if (again) {
    read();
  } else {
    wait();
  }
}

void StreamReader::refusedRead(const redisReply* reply) {
  if (!refusalLogged_) {
    refusalLogged_ = true;
    const std::string why =
        reply->type == REDIS_REPLY_ERROR ? std::string(reply->str, reply->len) : "a reply of another shape";
    WSGATE_LOG(Warn, "cluster {}: redis refused the read of the streams: {}", clusterName_, platform::LogText(why));
  }
  retryTimer_.expires_after(kRefusedPause);
  retryTimer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) read();
  });
}

}  // namespace wsgate::proxy
