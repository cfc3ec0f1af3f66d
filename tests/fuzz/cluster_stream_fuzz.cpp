// What a node reads from the cluster's streams, from arbitrary RESP bytes:
// the reply of a read or of a wait taken apart, each entry's envelopes
// decoded and the position moved past it, as the reader does. Nothing may
// crash, and an envelope handed on is within the bound.
#include "fuzz_check.h"
#include "proxy/cluster/envelope.h"
#include "proxy/cluster/resp_reader.h"
#include "proxy/cluster/stream_cursor.h"
#include "proxy/cluster/stream_reply.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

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
  // The reader the links read with, which refuses a reply declaring a huge array.
  RespReader reader;
  reader.Feed({reinterpret_cast<const char*>(data), size});
  if (const ReplyPointer reply = reader.Next()) {
    for (std::size_t streams = 1; streams <= 2; ++streams) {
      const auto reads = ParseStreamReads(*reply, streams, kBound);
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
    if (const auto waited = ParseStreamWait(*reply, streams, kBound)) {
      Require(waited->size() == streams.size(), "the entries of each stream asked");
      StreamCursor cursor;
      for (const std::vector<StreamEntry>& entries : *waited) passAll(cursor, entries, kBound);
    }
  }
  return 0;
}
