#include "redis/cross_protocol.h"

#include "platform/logger.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace wsgate::redis {

namespace {

// Request names are lower-cased, so "Host:" and "HOST:" alike arrive as this.
constexpr std::string_view kHostHeader = "host:";
// The HTTP methods a browser sends without a preflight, and PUT.
constexpr std::array<std::string_view, 4> kHttpMethods = {"get", "post", "put", "head"};
// How an HTTP request line's last word begins: "HTTP/1.1".
constexpr std::string_view kHttpVersionPrefix = "HTTP/";

bool isHttpRequestLine(const Request& request) {
  if (std::find(kHttpMethods.begin(), kHttpMethods.end(), request.Name) == kHttpMethods.end()) return false;
  // Method, target, version: the version is the second argument.
  return request.Args.size() == 2 && request.Args[1]->starts_with(kHttpVersionPrefix);
}

}  // namespace

bool LooksLikeHttp(const Request& request) { return request.Name == kHostHeader || isHttpRequestLine(request); }

void logCrossProtocolAttack(const Request& request) {
  WSGATE_LOG_PEER(Warn, request.Host,
                  "Possible SECURITY ATTACK detected. It looks like somebody is sending POST or Host: commands to Redis. "
                  "This is likely due to an attacker attempting to use Cross Protocol Scripting to compromise your "
                  "Redis instance. Connection from {} aborted.",
                  request.Host);
}

}  // namespace wsgate::redis
