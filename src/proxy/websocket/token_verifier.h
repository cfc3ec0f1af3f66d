#pragma once
// Checks a client's token (a JWT, RFC 7519) against the configured key: the
// signature with the one algorithm the key implies, then the claims (exp
// required, nbf and iat with a small leeway, aud and iss when configured, a
// non-empty sub). libjwt checks the signature; every rule here is ours, so
// a header cannot choose how it is checked. Immutable once made: Verify may
// be called from any thread.
#include "proxy/client/connect_groups.h"
#include "proxy/config/settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wsgate::proxy {

// A token taken: the client id it grants, the payload, as JSON, for the
// application, and the groups its `groups` claim names.
struct VerifiedToken {
  std::string subject;
  std::string claims;
  ConnectGroups groups;
};

// A token refused: 401 when it is missing, malformed, forged or out of its
// time, 403 when it is sound but not for this service or this client; the
// reason is short plain text for the answer and the log, never the token.
struct TokenRefusal {
  unsigned status = 401;
  std::string_view reason;
};

using TokenCheck = std::variant<VerifiedToken, TokenRefusal>;

class TokenVerifier {
 public:
  // None when neither client_token_secret nor client_token_public_key is set.
  static std::unique_ptr<const TokenVerifier> FromSettings(const Settings& settings);

  TokenVerifier(TokenAlgorithm algorithm, std::string key, std::optional<std::string> audience,
                std::optional<std::string> issuer);

  // `token` as the query gave it, decoded; `nowSeconds` since the Unix epoch.
  TokenCheck Verify(std::string_view token, std::int64_t nowSeconds) const;
  // The time Verify uses outside of tests.
  static std::int64_t Now();

 private:
  const TokenAlgorithm algorithm_;
  const std::string key_;  // the HMAC secret, or the PEM of the public key
  const std::optional<std::string> audience_;
  const std::optional<std::string> issuer_;
};

}  // namespace wsgate::proxy
