// What a node reads from the cluster's streams, from arbitrary RESP bytes:
// the reply of a read taken apart, each entry's envelope decoded and the
// position moved past it, as the reader does. Nothing may crash, and an
// envelope handed on is within the bound.
#include "fuzz_check.h"
#include "proxy/cluster/envelope.h"
#include "proxy/cluster/stream_cursor.h"
#include "proxy/cluster/stream_reply.h"

#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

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
        for (const StreamEntry& entry : read.entries) {
          cursor.Passed(entry.id);
          if (!entry.envelope) continue;
          Require(entry.envelope->size() <= kBound, "an envelope within the bound");
          (void)DecodeEnvelope(*entry.envelope);
        }
      }
    }
    freeReplyObject(reply);
  }
  redisReaderFree(reader);
  return 0;
}
