#pragma once
// What a client's handshake request tells beyond its target, kept only when
// a setting asks for it: an idle connection should not hold its headers.
#include "platform/address.h"
#include "proxy/client/cgi_environment.h"
#include "proxy/client/connect_groups.h"
#include "proxy/client/remote_address.h"

#include <string>
#include <string_view>

namespace wsgate::proxy {

struct HandshakeFacts {
  // The client's address as X-Forwarded-For from a trusted proxy gives it
  // (trusted_proxies): "host:port" as RemoteAddress writes it, without
  // ":port" when the entry has none, and its parts. Empty: the peer's own.
  std::string address;
  platform::HostPort addressParts;
  // HTTP_<NAME> and value of each forward_headers header the request had,
  // for the FastCGI requests; taken by the inbound pump.
  CgiEnvironment headers;
  // The payload of the client's token, as JSON, for WSGATE_CLAIMS; empty
  // without a token or without a script.
  std::string claims;
  // The groups its token and the authorizer named; taken by the inbound
  // pump, which joins them.
  ConnectGroups groups;

  bool forwarded() const { return !address.empty(); }
};

// The token's claims the facts hold, or an empty text.
inline std::string_view TokenClaims(const HandshakeFacts* facts) { return facts ? facts->claims : std::string_view(); }

// The client's address: the forwarded one when `facts` has it, else `peer`.
inline const std::string& ClientAddress(const HandshakeFacts* facts, const std::string& peer) {
  return facts && facts->forwarded() ? facts->address : peer;
}

// The same as host and port: a forwarded address may come without a port.
inline HostPort ClientHostPort(const HandshakeFacts* facts, const std::string& peer) {
  return facts && facts->forwarded() ? facts->addressParts : SplitHostPort(peer);
}

}  // namespace wsgate::proxy
