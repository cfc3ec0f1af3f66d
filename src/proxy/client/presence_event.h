#pragma once
// A client's connect and disconnect as an event on the configured events
// channel; off unless configured. Called from the client's strand.
#include "proxy/client/client_context.h"
#include "proxy/client/disconnect_reason.h"

#include <optional>
#include <string>
#include <string_view>

namespace wsgate::proxy {

// What the events and calls of one client say about it.
struct ClientIdentity {
  std::string vars;  // the connection's final query: its own, then the configured one
  std::string ip;    // the peer's host, an IPv6 host without brackets
  std::string port;
};

// Publishes the event of `type` ("connect" or "disconnect", the latter with
// its reason) for the client `uuid`, when an events channel is configured.
void PublishPresenceEvent(const ClientContext& context, const std::string& uuid, const ClientIdentity& identity,
                          std::string_view type, std::optional<DisconnectReason> reason);

}  // namespace wsgate::proxy
