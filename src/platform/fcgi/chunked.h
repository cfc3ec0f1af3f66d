#pragma once
// HTTP/1.1 chunked transfer coding of an answer body.
#include <optional>
#include <string>

namespace wsgate::platform::fcgi {

// Decodes `data` in place, up to the last (zero-size) chunk; what follows it,
// trailers included, is dropped. Returns the error text when the coding is
// malformed or ends early, `data` then being unspecified.
std::optional<std::string> DecodeChunked(std::string& data);

}  // namespace wsgate::platform::fcgi
