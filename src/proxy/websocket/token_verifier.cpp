#include "proxy/websocket/token_verifier.h"

#include <jwt.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace wsgate::proxy {
namespace {

// Clocks of the issuer and of this host may differ by this much.
constexpr std::int64_t kLeewaySeconds = 5;
// Far more than any sensible claim set; a longer token is refused before it is decoded.
constexpr std::size_t kMaxTokenBytes = 8 * 1024;

struct JwtFree {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using Jwt = std::unique_ptr<jwt_t, JwtFree>;

struct StringFree {
  void operator()(char* text) const { std::free(text); }
};

jwt_alg_t libraryAlgorithm(TokenAlgorithm algorithm) {
  switch (algorithm) {
    case TokenAlgorithm::HS256: return JWT_ALG_HS256;
    case TokenAlgorithm::RS256: return JWT_ALG_RS256;
    case TokenAlgorithm::ES256: return JWT_ALG_ES256;
  }
  return JWT_ALG_INVAL;
}

// A time claim (NumericDate) in whole seconds. Read from the claim's JSON:
// the library reads any other type as 0.
struct TimeClaim {
  bool present = false;
  std::optional<std::int64_t> seconds;  // none when present but not a whole number
};

TimeClaim timeClaim(jwt_t* jwt, const char* name) {
  std::unique_ptr<char, StringFree> json(jwt_get_grants_json(jwt, name));
  if (!json) return {};
  const std::string_view text(json.get());
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return {.present = true, .seconds = std::nullopt};
  return {.present = true, .seconds = seconds};
}

// aud is one string or an array of them (RFC 7519, 4.1.3). The configured
// audience has no character JSON escapes, so as an element of the array the
// library prints it is exactly itself in quotes, after "[" or "," and
// blanks, and before "," or "]" and blanks.
bool audienceMatches(jwt_t* jwt, const std::string& audience) {
  if (const char* single = jwt_get_grant(jwt, "aud")) return audience == single;
  std::unique_ptr<char, StringFree> json(jwt_get_grants_json(jwt, "aud"));
  if (!json) return false;
  const std::string_view text(json.get());
  if (!text.starts_with('[')) return false;
  const std::string quoted = "\"" + audience + "\"";
  for (auto at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    const auto before = text.find_last_not_of(' ', at - 1);
    const auto after = text.find_first_not_of(' ', at + quoted.size());
    const bool opens = before != std::string_view::npos && (text[before] == '[' || text[before] == ',');
    const bool closes = after != std::string_view::npos && (text[after] == ']' || text[after] == ',');
    if (opens && closes) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<const TokenVerifier> TokenVerifier::FromSettings(const Settings& settings) {
  if (settings.ClientTokenSecret)
    return std::make_unique<const TokenVerifier>(TokenAlgorithm::HS256, *settings.ClientTokenSecret,
                                                 settings.ClientTokenAudience, settings.ClientTokenIssuer);
  if (settings.ClientTokenPublicKey)
    return std::make_unique<const TokenVerifier>(settings.ClientTokenPublicKey->algorithm,
                                                 settings.ClientTokenPublicKey->pem, settings.ClientTokenAudience,
                                                 settings.ClientTokenIssuer);
  return nullptr;
}

TokenVerifier::TokenVerifier(TokenAlgorithm algorithm, std::string key, std::optional<std::string> audience,
                             std::optional<std::string> issuer)
    : algorithm_(algorithm), key_(std::move(key)), audience_(std::move(audience)), issuer_(std::move(issuer)) {}

std::int64_t TokenVerifier::Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TokenCheck TokenVerifier::Verify(std::string_view token, std::int64_t nowSeconds) const {
  if (token.empty()) return TokenRefusal{401, "missing token"};
  if (token.size() > kMaxTokenBytes || token.find('\0') != std::string_view::npos)
    return TokenRefusal{401, "malformed token"};
  const std::string text(token);
  // Read unchecked first, only to refuse any algorithm but the key's before
  // a signature is checked: an HMAC over the public key's bytes, or none.
  jwt_t* raw = nullptr;
  if (jwt_decode(&raw, text.c_str(), nullptr, 0) != 0) return TokenRefusal{401, "malformed token"};
  Jwt unchecked(raw);
  const char* named = jwt_get_header(unchecked.get(), "alg");
  if (!named || TokenAlgorithmName(algorithm_) != named) return TokenRefusal{401, "token algorithm not accepted"};
  raw = nullptr;
  if (jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key_.data()),
                 static_cast<int>(key_.size())) != 0)
    return TokenRefusal{401, "bad token signature"};
  Jwt jwt(raw);
  // The library already took the header; a checked token names the same algorithm.
  if (jwt_get_alg(jwt.get()) != libraryAlgorithm(algorithm_)) return TokenRefusal{401, "token algorithm not accepted"};

  const TimeClaim expires = timeClaim(jwt.get(), "exp");
  if (!expires.seconds) return TokenRefusal{401, "token has no exp"};
  if (nowSeconds >= *expires.seconds + kLeewaySeconds) return TokenRefusal{401, "token expired"};
  for (const char* start : {"nbf", "iat"}) {
    const TimeClaim notBefore = timeClaim(jwt.get(), start);
    if (!notBefore.present) continue;
    if (!notBefore.seconds) return TokenRefusal{401, "malformed token"};
    if (nowSeconds + kLeewaySeconds < *notBefore.seconds) return TokenRefusal{401, "token not yet valid"};
  }
  const char* subject = jwt_get_grant(jwt.get(), "sub");
  if (!subject || !*subject) return TokenRefusal{401, "token has no sub"};
  if (audience_ && !audienceMatches(jwt.get(), *audience_)) return TokenRefusal{403, "wrong token audience"};
  if (issuer_) {
    const char* issuer = jwt_get_grant(jwt.get(), "iss");
    if (!issuer || *issuer_ != issuer) return TokenRefusal{403, "wrong token issuer"};
  }
  std::unique_ptr<char, StringFree> claims(jwt_get_grants_json(jwt.get(), nullptr));
  ConnectGroups groups;
  if (std::unique_ptr<char, StringFree> named(jwt_get_grants_json(jwt.get(), "groups")); named)
    AddGroupsClaim(groups, named.get());
  return VerifiedToken{.subject = subject, .claims = claims ? claims.get() : "{}", .groups = std::move(groups)};
}

}  // namespace wsgate::proxy
