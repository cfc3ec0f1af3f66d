// What a node reads from the cluster's streams, from arbitrary RESP bytes:
// the reply of a read taken apart, each entry's envelope decoded and the
// position moved past it, as the reader does. Nothing may crash, and an
// envelope handed on is within the bound.
#include "fuzz_check.h"
#include "proxy/cluster/envelope.h"
#include "proxy/cluster/resp_reader.h"
#include "proxy/cluster/stream_cursor.h"
#include "proxy/cluster/stream_reply.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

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
        for (const StreamEntry& entry : read.entries) {
          cursor.Passed(entry.id);
          if (!entry.envelope) continue;
          Require(entry.envelope->size() <= kBound, "an envelope within the bound");
          (void)DecodeEnvelope(*entry.envelope);
        }
      }
    }
  }
  return 0;
}
