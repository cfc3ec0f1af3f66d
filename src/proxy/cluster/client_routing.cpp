#include "proxy/cluster/client_routing.h"

#include <memory>
#include <utility>

namespace wsgate::proxy {

PendingAct RouteSet(RequestClients& clients, ClusterBus* others, const std::string& target,
                    platform::Bytes message) {
  if (target == kAllClients) {
    if (others) others->Forward(EnvelopeKind::Set, target, *message);
    return clients.BroadcastMessage(std::move(message));
  }
  if (!others || clients.GetClient(target)) {
    clients.PushMessage(target, std::move(message));
  } else {
    others->Forward(EnvelopeKind::Set, target, *message);
  }
  return std::nullopt;
}

PendingAct RouteDel(RequestClients& clients, ClusterBus* others, const std::string& target) {
  if (target == kAllClients) {
    if (others) others->Forward(EnvelopeKind::Del, target, {});
    return clients.RemoveAll();
  }
  if (std::shared_ptr<Client> client = clients.GetClient(target)) return Client::CloseHeld(std::move(client));
  if (others) others->Forward(EnvelopeKind::Del, target, {});
  return std::nullopt;
}

}  // namespace wsgate::proxy
