#pragma once
// The CGI variables a connection's FastCGI requests carry: made once when the
// connection's inbound pump starts, completed for every message.
#include "platform/fcgi/params.h"
#include "proxy/config/config.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace wsgate::proxy {

using CgiEnvironment = platform::fcgi::Params;

// SCRIPT_FILENAME, QUERY_STRING (`vars`, the connection's final query), the
// configured header parameters in their order, the forwarded handshake
// `headers` (HTTP_<NAME>), then REMOTE_ADDR (`ip`, an IPv6 host without
// brackets), REMOTE_PORT and PROXY_UUID; a later setting of a name replaces
// an earlier one.
CgiEnvironment BuildCgiEnvironment(const ProxyConfig& config, std::string_view vars, std::string_view ip,
                                   std::string_view port, std::string_view uuid,
                                   std::span<const platform::fcgi::Param> headers = {});

// Sets WSGATE_CLAIMS, the payload of the client's token, unless `claims` is empty.
void SetClaimsVariable(CgiEnvironment& env, std::string_view claims);

// Sets the variables of one message: REQUEST_METHOD POST unless it already
// holds a value other than empty or GET, CONTENT_LENGTH and CONTENT_TYPE.
void SetMessageVariables(CgiEnvironment& env, std::size_t contentLength);

// Sets the variables of a connect or disconnect call, whose body is empty:
// those of an empty message, WSGATE_EVENT (`event`) and, when not empty,
// WSGATE_REASON (a disconnect's reason).
void SetEventVariables(CgiEnvironment& env, std::string_view event, std::string_view reason);

}  // namespace wsgate::proxy
