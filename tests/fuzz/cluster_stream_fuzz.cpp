// What a node reads from the cluster's streams, from arbitrary RESP bytes:
// the reply of a read or of a wait taken apart, each envelope of each entry
// decoded and the position moved past it, as the reader does. Nothing may crash, and an
// envelope handed on is within the bound.
#include "fuzz_check.h"
#include "proxy/cluster/envelope.h"
#include "proxy/cluster/stream_cursor.h"
#include "proxy/cluster/stream_reply.h"

#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// hiredis allocates an array of the count a reply declares before its
// elements arrive; the reader trusts its Redis for that. Larger counts are
// left out so that the target fuzzes the reply's taking apart, not that.
constexpr std::uint64_t kMostElements = 100000;

bool declaresAHugeArray(std::string_view bytes) {
  for (std::size_t at = bytes.find('*'); at != std::string_view::npos; at = bytes.find('*', at + 1)) {
    std::uint64_t count = 0;
    for (std::size_t i = at + 1; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
      count = count * 10 + static_cast<std::uint64_t>(bytes[i] - '0');
      if (count > kMostElements) return true;
    }
  }
  return false;
}

void passAll(wsgate::proxy::StreamCursor& cursor, const std::vector<wsgate::proxy::StreamEntry>& entries,
             std::size_t bound) {
  for (const wsgate::proxy::StreamEntry& entry : entries) {
    cursor.Passed(entry.id);
    wsgate::fuzz::Require(!entry.envelopes.empty(), "every entry at least one part");
    for (const std::optional<std::string_view>& envelope : entry.envelopes) {
      if (!envelope) continue;
      wsgate::fuzz::Require(envelope->size() <= bound, "an envelope within the bound");
      (void)wsgate::proxy::DecodeEnvelope(*envelope);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wsgate::proxy;
  using wsgate::fuzz::Require;
  constexpr std::size_t kBound = 64;
  if (declaresAHugeArray({reinterpret_cast<const char*>(data), size})) return 0;
  redisReader* reader = redisReaderCreate();
  redisReaderFeed(reader, reinterpret_cast<const char*>(data), size);
  void* reply = nullptr;
  if (redisReaderGetReply(reader, &reply) == REDIS_OK && reply) {
    for (std::size_t streams = 1; streams <= 2; ++streams) {
      const auto reads = ParseStreamReads(*static_cast<redisReply*>(reply), streams, kBound);
      if (!reads) continue;
      Require(reads->size() == streams, "one read per stream");
      StreamCursor cursor;
      for (const StreamRead& read : *reads) {
        const StreamCursor::Verdict verdict = cursor.Look(read.look);
        if (!verdict.useEntries) continue;
        passAll(cursor, read.entries, kBound);
      }
    }
    const std::vector<std::string> streams{"own", "all"};
    if (const auto waited = ParseStreamWait(*static_cast<redisReply*>(reply), streams, kBound)) {
      Require(waited->size() == streams.size(), "the entries of each stream asked");
      StreamCursor cursor;
      for (const std::vector<StreamEntry>& entries : *waited) passAll(cursor, entries, kBound);
    }
    freeReplyObject(reply);
  }
  redisReaderFree(reader);
  return 0;
}
