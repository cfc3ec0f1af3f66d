#pragma once
// The XML configuration: a record is read-only once read; a reload makes a
// new record and swaps it in whole (LiveConfig).
#include "platform/shared_snapshot.h"
#include "proxy/config/settings.h"

#include <string>
#include <vector>

namespace wsgate::proxy {

// One further CGI variable sent with every FastCGI request.
struct ProxyParams {
  std::string Key;
  std::string Value;
};

// Allowed Origin header values, lower-cased; "*" admits every origin.
using OrignList = std::vector<std::string>;

struct ProxyConfig {
  std::string AdminServerAddress;
  std::string HttpServerAddress;
  std::string FcgiServerAddress;
  std::string ScriptFileName;
  std::string QueryString;
  std::vector<ProxyParams> HeaderParams;
  OrignList Origins;
  // The optional elements beyond the fields above; not part of ToString.
  Settings Extra;
};

// The record as the start-up log line shows it: "&{" then every field as
// Name:value, separated by blanks, lists in brackets, then "}".
std::string ToString(const ProxyConfig& config);

// The configuration a running service applies now: a reload replaces it.
using LiveConfig = platform::SharedSnapshot<const ProxyConfig>;

}  // namespace wsgate::proxy
