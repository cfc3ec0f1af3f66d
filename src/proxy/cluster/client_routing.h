#pragma once
// Where SET and DEL go: this node's clients, and the other nodes as one more
// destination. The control commands route with the cluster (an act asked
// here reaches the clients of every node); the cluster node routes what the
// other nodes sent without it (they have told their own clients already).
//
// Each route does its pushes and forwards at once, on the calling thread,
// and returns unstarted what is left to wait for, if anything: a control
// command awaits it before its reply, the cluster node starts it on its
// strand and goes on.
#include "platform/bytes.h"
#include "proxy/client/registry.h"
#include "proxy/cluster/cluster_bus.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace wsgate::proxy {

// The target of SET and DEL that means every client.
inline constexpr std::string_view kAllClients = "*";

using PendingAct = std::optional<boost::asio::awaitable<void>>;

// Pushes `message` to the client under `target`, or to every client for "*";
// a UUID not found here goes to `others` instead (when set), and "*" too.
PendingAct RouteSet(RequestClients& clients, ClusterBus* others, const std::string& target,
                    platform::Bytes message);
// Closes the client under `target`, or every client for "*"; a UUID not
// found here goes to `others` instead (when set), and "*" too.
PendingAct RouteDel(RequestClients& clients, ClusterBus* others, const std::string& target);

}  // namespace wsgate::proxy
