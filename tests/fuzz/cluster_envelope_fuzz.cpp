// What one node reads from another through Redis: an envelope, sealed or
// not, and the id lists and memberships its messages carry, from arbitrary
// bytes. Whatever decodes must encode back to the very bytes it came from;
// a seal opens only what was sealed with the same secret, and no change of
// one byte of a sealed payload opens.
#include "fuzz_check.h"
#include "proxy/cluster/envelope.h"
#include "proxy/cluster/envelope_seal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace wsgate::proxy;
using wsgate::fuzz::Require;

const EnvelopeSeal kSeal(std::string(32, 's'));
const EnvelopeSeal kOtherSeal(std::string(32, 't'));
const EnvelopeSeal kNoSeal(std::nullopt);

void checkEnvelope(std::string_view payload) {
  if (const auto envelope = DecodeEnvelope(payload)) {
    Require(EncodeEnvelope(envelope->kind, envelope->node, envelope->target, envelope->message) == payload,
            "an envelope encodes back to its bytes");
    if (const auto words = DecodeWords(envelope->message))
      Require(EncodeWords(*words) == envelope->message, "an envelope's word list encodes back to its bytes");
  }
}

void checkSeal(std::string_view payload) {
  Require(kNoSeal.Open(payload) == payload, "without a secret a payload is its own envelope");
  if (const auto opened = kSeal.Open(payload)) {
    Require(kSeal.Seal(std::string(*opened)) == payload, "what opens was sealed with the secret");
    Require(!kOtherSeal.Open(payload), "another secret opens nothing sealed with this one");
    checkEnvelope(*opened);
  }
  const std::string sealed = kSeal.Seal(std::string(payload));
  Require(kSeal.Open(sealed) == payload, "a sealed payload opens to what was sealed");
  Require(!kOtherSeal.Open(sealed), "another secret does not open it");
  if (!payload.empty()) {
    // One byte of the seal or of the envelope changed, chosen by the input.
    std::string changed = sealed;
    const std::size_t at = static_cast<unsigned char>(payload.front()) * 131u % changed.size();
    changed[at] = static_cast<char>(changed[at] ^ (payload.back() | 1));
    Require(!kSeal.Open(changed), "a changed byte does not open");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  checkEnvelope(payload);
  checkSeal(payload);
  if (const auto words = DecodeWords(payload)) Require(EncodeWords(*words) == payload, "words encode back");
  return 0;
}
