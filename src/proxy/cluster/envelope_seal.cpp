#include "proxy/cluster/envelope_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <utility>

namespace wsgate::proxy {

namespace {

// Changes with the form of the seal, as the envelope's own version does.
constexpr std::string_view kSealTag = "wsg1-hmac ";
constexpr std::size_t kMacBytes = 32;  // SHA-256
constexpr std::size_t kMacHexBytes = 2 * kMacBytes;
constexpr std::size_t kSealBytes = kSealTag.size() + kMacHexBytes + 1;  // and the line end

}  // namespace

EnvelopeSeal::EnvelopeSeal(std::optional<std::string> secret) : secret_(std::move(secret)) {}

std::string EnvelopeSeal::macHex(std::string_view envelope) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret_->data(), static_cast<int>(secret_->size()),
       reinterpret_cast<const unsigned char*>(envelope.data()), envelope.size(), mac.data(), &size);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(kMacHexBytes);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[mac[i] >> 4];
    hex += kDigits[mac[i] & 0x0f];
  }
  return hex;
}

std::string EnvelopeSeal::Seal(std::string envelope) const {
  if (!secret_) return envelope;
  std::string payload;
  payload.reserve(kSealBytes + envelope.size());
  payload += kSealTag;
  payload += macHex(envelope);
  payload += '\n';
  payload += envelope;
  return payload;
}

std::optional<std::string_view> EnvelopeSeal::Open(std::string_view payload) const {
  if (!secret_) return payload;
  if (payload.size() < kSealBytes || !payload.starts_with(kSealTag) || payload[kSealBytes - 1] != '\n')
    return std::nullopt;
  const std::string_view envelope = payload.substr(kSealBytes);
  const std::string expected = macHex(envelope);
  if (expected.size() != kMacHexBytes ||
      CRYPTO_memcmp(expected.data(), payload.data() + kSealTag.size(), kMacHexBytes) != 0)
    return std::nullopt;
  return envelope;
}

}  // namespace wsgate::proxy
