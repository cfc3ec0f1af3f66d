#include "proxy/client/cgi_environment.h"

#include <algorithm>
#include <string>

namespace wsgate::proxy {
namespace {

CgiEnvironment::iterator Find(CgiEnvironment& env, std::string_view name) {
  return std::find_if(env.begin(), env.end(), [&](const platform::fcgi::Param& param) { return param.Name == name; });
}

void Set(CgiEnvironment& env, std::string_view name, std::string_view value) {
  if (auto found = Find(env, name); found != env.end()) {
    found->Value.assign(value);
  } else {
    env.push_back({std::string(name), std::string(value)});
  }
}

}  // namespace

CgiEnvironment BuildCgiEnvironment(const ProxyConfig& config, std::string_view vars, std::string_view ip,
                                   std::string_view port, std::string_view uuid,
                                   std::span<const platform::fcgi::Param> headers) {
  CgiEnvironment env;
  Set(env, "SCRIPT_FILENAME", config.ScriptFileName);
  Set(env, "QUERY_STRING", vars);
  for (const ProxyParams& param : config.HeaderParams) Set(env, param.Key, param.Value);
  for (const platform::fcgi::Param& header : headers) Set(env, header.Name, header.Value);
  Set(env, "REMOTE_ADDR", ip);
  Set(env, "REMOTE_PORT", port);
  Set(env, "PROXY_UUID", uuid);
  return env;
}

void SetClaimsVariable(CgiEnvironment& env, std::string_view claims) {
  if (!claims.empty()) Set(env, "WSGATE_CLAIMS", claims);
}

void SetMessageVariables(CgiEnvironment& env, std::size_t contentLength) {
  const auto method = Find(env, "REQUEST_METHOD");
  if (method == env.end() || method->Value.empty() || method->Value == "GET") Set(env, "REQUEST_METHOD", "POST");
  Set(env, "CONTENT_LENGTH", std::to_string(contentLength));
  Set(env, "CONTENT_TYPE", "application/octet-stream");
}

void SetEventVariables(CgiEnvironment& env, std::string_view event, std::string_view reason) {
  SetMessageVariables(env, 0);
  Set(env, "WSGATE_EVENT", event);
  if (!reason.empty()) Set(env, "WSGATE_REASON", reason);
}

}  // namespace wsgate::proxy
