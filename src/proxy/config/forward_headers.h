#pragma once
// forward_headers: the handshake headers a client's FastCGI requests carry,
// each as the CGI variable HTTP_<NAME> (upper case, "-" as "_").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

struct ProxyConfig;

struct ForwardHeader {
  std::string name;     // as configured; matched without regard to case
  std::string cgiName;  // HTTP_<NAME>
};
using ForwardHeaderList = std::vector<ForwardHeader>;

// Parses the comma-separated names. Returns the error text for an empty
// name, one that is not an HTTP token, one listed twice, or one whose
// variable the service sets itself (Content-Length and Content-Type are
// CONTENT_LENGTH and CONTENT_TYPE; Proxy would be HTTP_PROXY, which HTTP
// libraries take as their proxy). Appends the names to `headers`.
std::optional<std::string> ParseForwardHeaders(std::string_view list, ForwardHeaderList& headers);

// The error text when a forwarded header's variable is also one of the
// configured header_params, which the application would then see overwritten.
std::optional<std::string> CheckForwardHeaders(const ProxyConfig& config);

}  // namespace wsgate::proxy
