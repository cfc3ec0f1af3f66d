#include "proxy/config/token_keys.h"

#include "proxy/config/settings.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace wsgate::proxy {
namespace {

// Shorter HMAC secrets can be searched for from one token (RFC 7518, 3.2).
constexpr std::size_t kMinSecretBytes = 32;
// Larger than any key file; a path to something else is refused before it is read whole.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
// RSA keys below this are no longer safe (NIST SP 800-131A).
constexpr int kMinRsaBits = 2048;
constexpr std::string_view kFilePrefix = "file:";

// The content of `path`, at most kMaxKeyFileBytes; the error text otherwise.
std::optional<std::string> readKeyFile(std::string_view element, const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = fmt::format("{}: cannot read \"{}\"", element, path);
    return std::nullopt;
  }
  std::string content;
  content.resize(kMaxKeyFileBytes + 1);
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));
  if (content.size() > kMaxKeyFileBytes) {
    error = fmt::format("{}: \"{}\" is longer than {} bytes", element, path, kMaxKeyFileBytes);
    return std::nullopt;
  }
  return content;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

std::string_view TokenAlgorithmName(TokenAlgorithm algorithm) {
  switch (algorithm) {
    case TokenAlgorithm::HS256: return "HS256";
    case TokenAlgorithm::RS256: return "RS256";
    case TokenAlgorithm::ES256: return "ES256";
  }
  return "HS256";
}

SettingError TokenSecret::Parse(std::string_view element, std::string_view text, Value& out) const {
  std::string secret(text);
  if (text.starts_with(kFilePrefix)) {
    std::string error;
    auto content = readKeyFile(element, std::string(text.substr(kFilePrefix.size())), error);
    if (!content) return error;
    if (content->ends_with('\n')) content->pop_back();
    if (content->ends_with('\r')) content->pop_back();
    secret = std::move(*content);
  }
  // The secret itself is never part of an error text.
  if (secret.size() < kMinSecretBytes)
    return fmt::format("{}: the secret is shorter than {} bytes", element, kMinSecretBytes);
  out = std::move(secret);
  return std::nullopt;
}

std::string TokenSecret::Show(const Value&) const { return "***"; }

SettingError TokenPublicKey::Parse(std::string_view element, std::string_view text, Value& out) const {
  const std::string path(text);
  std::string error;
  auto pem = readKeyFile(element, path, error);
  if (!pem) return error;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                &BIO_free);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fmt::format("{}: \"{}\" holds no PEM public key", element, path);
  TokenAlgorithm algorithm;
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    if (EVP_PKEY_get_bits(key.get()) < kMinRsaBits)
      return fmt::format("{}: the RSA key in \"{}\" has fewer than {} bits", element, path, kMinRsaBits);
    algorithm = TokenAlgorithm::RS256;
  } else if (EVP_PKEY_is_a(key.get(), "EC")) {
    char curve[64] = {};
    if (!EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, nullptr) ||
        std::string_view(curve) != "prime256v1")
      return fmt::format("{}: the EC key in \"{}\" is not on P-256", element, path);
    algorithm = TokenAlgorithm::ES256;
  } else {
    return fmt::format("{}: the key in \"{}\" is neither RSA nor EC", element, path);
  }
  out = {.path = path, .pem = std::move(*pem), .algorithm = algorithm};
  return std::nullopt;
}

std::string TokenPublicKey::Show(const Value& value) const { return value.path; }

bool IsPlainClaimText(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

std::optional<std::string> CheckTokenSettings(const Settings& settings) {
  const bool secret = settings.ClientTokenSecret.has_value();
  const bool publicKey = settings.ClientTokenPublicKey.has_value();
  if (secret && publicKey) return "client_token_secret and client_token_public_key are both set: tokens take one key";
  if (secret || publicKey) return std::nullopt;
  for (const auto& [element, set] : {std::pair{"client_token_audience", settings.ClientTokenAudience.has_value()},
                                     std::pair{"client_token_issuer", settings.ClientTokenIssuer.has_value()}}) {
    if (set) return fmt::format("{} is set without client_token_secret or client_token_public_key", element);
  }
  return std::nullopt;
}

}  // namespace wsgate::proxy
