#pragma once
// A client's connect, disconnect and group changes as events on the
// configured events channel; off unless configured. Called from the client's strand.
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

// Publishes the event of `type` ("join" or "leave", the latter with its
// reason) of the client `uuid` and `group`, when an events channel is configured.
void PublishGroupEvent(const ClientContext& context, const std::string& uuid, const ClientIdentity& identity,
                       std::string_view type, const std::string& group, std::string_view reason);

}  // namespace wsgate::proxy
