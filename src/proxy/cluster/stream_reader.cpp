#include "proxy/cluster/stream_reader.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/cluster/stream_reply.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace wsgate::proxy {

namespace {

// The range of no entry: what a stream not placed yet reads with its first look.
constexpr std::string_view kNoEntry = "+";
// The entries read at most per stream and step: large enough to pass a
// node's full load in few steps, small enough that a reply of entries that
// each carry a batch stays modest.
constexpr std::uint64_t kReadCount = 100;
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
                           std::vector<std::string> streams, std::uint64_t boundEntries,
                           std::size_t maxEnvelopeBytes, Hooks hooks)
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
      cursors_(streams_.size()),
      readCount_(std::min(kReadCount, boundEntries)),
      readCountText_(std::to_string(readCount_)) {}

void StreamReader::read() {
  // Within the transaction each command is answered QUEUED; EXEC answers all.
  constexpr auto queued = RedisLink::IgnoreReply;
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
                                      "COUNT", readCountText_};
    link_.Command(queued, this, range);
  }
  const std::string_view exec[] = {"EXEC"};
  link_.Command(onRead, this, exec);
}

void StreamReader::wait() {
  std::vector<std::string> lastIds;
  lastIds.reserve(cursors_.size());
  for (const StreamCursor& cursor : cursors_) lastIds.push_back(cursor.Last().Text());
  std::vector<std::string_view> args{"XREAD", "COUNT", readCountText_, "BLOCK", kWaitMs, "STREAMS"};
  args.insert(args.end(), streams_.begin(), streams_.end());
  args.insert(args.end(), lastIds.begin(), lastIds.end());
  link_.Command(onWaited, this, args, kWait);
}

void StreamReader::onRead(void* owner, const redisReply* reply) {
  if (reply) readerOf(owner)->applyRead(*reply);
}

void StreamReader::onWaited(void* owner, const redisReply* reply) {
  if (reply) readerOf(owner)->applyWait(*reply);
}

bool StreamReader::full(const std::vector<StreamEntry>& entries) const {
  return entries.size() >= readCount_;
}

void StreamReader::pass(std::size_t stream, const std::vector<StreamEntry>& entries) {
  StreamCursor& cursor = cursors_[stream];
  for (const StreamEntry& entry : entries) {
    cursor.Passed(entry.id);
    for (const std::optional<std::string_view>& envelope : entry.envelopes) {
      if (envelope) {
        hooks_.entry(*envelope);
      } else {
        hooks_.refused();
      }
    }
  }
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
    const StreamCursor::Verdict verdict = cursors_[i].Look(read.look);
    if (verdict.missed > 0) hooks_.missed(streams_[i], verdict.missed);
    again = again || verdict.restarted || full(read.entries);
    if (verdict.useEntries) pass(i, read.entries);
  }
  if (again) {
    read();
  } else {
    wait();
  }
}

// The wait hands over the entries itself. A stream whose entries past the
// position did not fill the count was read to its end, and a stream the
// bound trimmed past the position holds at least the bound's entries, all
// past it: so only a full count may hide entries trimmed unread, and then
// the next read looks.
void StreamReader::applyWait(const redisReply& reply) {
  const auto waited = ParseStreamWait(reply, streams_, maxEnvelopeBytes_);
  if (!waited) {
    refusedRead(&reply);
    return;
  }
  bool look = false;
  for (std::size_t i = 0; i < waited->size(); ++i) {
    pass(i, (*waited)[i]);
    look = look || full((*waited)[i]);
  }
  if (look) {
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
