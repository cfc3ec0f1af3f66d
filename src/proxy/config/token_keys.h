#pragma once
// The keys that sign client tokens, as setting kinds: an HMAC secret, or a
// PEM public key whose type fixes the algorithm. Each is read and checked
// when the configuration is, so a missing or weak key stops the start.
// Plain data and functions: safe from any thread.
#include "proxy/config/setting_kinds.h"

#include <optional>
#include <string>
#include <string_view>

namespace wsgate::proxy {

// The signature algorithm a configured key implies; a token signed with any other is refused.
enum class TokenAlgorithm { HS256, RS256, ES256 };

// The text of the algorithm as a token's header names it: "HS256", ...
std::string_view TokenAlgorithmName(TokenAlgorithm algorithm);

// The HS256 secret: the text itself, or "file:PATH" for a file's content
// less its final line end; at least 32 bytes either way.
struct TokenSecret {
  using Value = std::string;
  using Default = NoDefault;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

struct PublicKeyFile {
  std::string path;
  std::string pem;  // the file's content, as the verifier takes it
  TokenAlgorithm algorithm = TokenAlgorithm::RS256;
};

// The path of a PEM public key: RSA (RS256, at least 2048 bits) or EC on
// P-256 (ES256). Printed as its path.
struct TokenPublicKey {
  using Value = PublicKeyFile;
  using Default = NoDefault;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

// Printable ASCII without a quote or backslash: a claim the JSON of a token
// carries unescaped, so it can be found in it as written.
bool IsPlainClaimText(std::string_view text);

struct Settings;

// The token settings that do not go together: both keys, or an audience or
// issuer without a key; the error text.
std::optional<std::string> CheckTokenSettings(const Settings& settings);

}  // namespace wsgate::proxy
