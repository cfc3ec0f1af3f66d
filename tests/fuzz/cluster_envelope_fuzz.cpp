// What one node reads from another through Redis: an envelope, and the id
// lists and memberships its messages carry, from arbitrary bytes. Whatever
// decodes must encode back to the very bytes it came from.
#include "fuzz_check.h"
#include "proxy/cluster/envelope.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wsgate::proxy;
  using wsgate::fuzz::Require;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (const auto envelope = DecodeEnvelope(payload)) {
    Require(EncodeEnvelope(envelope->kind, envelope->node, envelope->target, envelope->message) == payload,
            "an envelope encodes back to its bytes");
    if (const auto words = DecodeWords(envelope->message))
      Require(EncodeWords(*words) == envelope->message, "an envelope's word list encodes back to its bytes");
  }
  if (const auto words = DecodeWords(payload)) Require(EncodeWords(*words) == payload, "words encode back");
  return 0;
}
