#pragma once
// One gateway: the configuration it runs with now, its counters, its
// registry of WebSocket clients, and its control handler, which is also where the
// clients' events go. Run builds one; tests build their own. ApplyConfig may
// run on any thread while the gateway serves; the rest is set up before.
#include "platform/fcgi/connection_pool_ref.h"
#include "proxy/client/registry.h"
#include "proxy/config/config.h"
#include "proxy/figures/gateway_stats.h"
#include "proxy/cluster/cluster_bus.h"
#include "proxy/groups/client_groups.h"
#include "proxy/redis/fcgi_redis_handle.h"

#include <memory>

namespace wsgate::proxy {

class Gateway {
 public:
  explicit Gateway(ProxyConfig config, ClientSettings clientSettings = {})
      : config_(std::make_shared<const ProxyConfig>(std::move(config))),
        fcgiConnections_(startConfig().Extra.fcgiKeepConn()
                             ? platform::fcgi::MakeConnectionPool(startConfig().Extra.fcgiMaxConns())
                             : nullptr),
        control_(registry_, groups_, stats_),
        registry_(ClientContext{config_, control_, stats_, fcgiConnections_.get()}, clientSettings),
        groups_(registry_, startConfig().Extra.maxGroupsPerClient()) {
    registry_.SetDepartureObserver([this](const Client& client) {
      groups_.ClientLeft(client);
      // A successor under the same UUID here keeps the other nodes' view.
      if (cluster_ && !registry_.GetClient(client.UUID)) cluster_->Forward(EnvelopeKind::Departed, client.UUID, {});
    });
    registry_.SetGroupJoiner(
        [this](const std::shared_ptr<Client>& client, const ConnectGroups& groups) { groups_.Join(client, groups); });
  }

  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The configuration now; a reload replaces it.
  std::shared_ptr<const ProxyConfig> config() const { return config_.Current(); }
  // Applies `config` at once: the handshakes and commands after it read it,
  // and the bounds held outside it (connection limits, groups) change.
  void ApplyConfig(std::shared_ptr<const ProxyConfig> config) {
    registry_.limits().SetBounds(config->Extra);
    groups_.SetMaxGroupsPerClient(config->Extra.maxGroupsPerClient());
    config_.Replace(std::move(config));
  }
  RequestClients& registry() { return registry_; }
  ClientGroups& groups() { return groups_; }
  FcgiRedisHandle& control() { return control_; }
  const GatewayStats& stats() const { return stats_; }
  GatewayStats& stats() { return stats_; }

  // Makes the control commands and the registrations act on the whole
  // cluster; before the servers start. `cluster` must outlive the servers.
  void JoinCluster(ClusterBus& cluster) {
    cluster_ = &cluster;
    control_.SetCluster(&cluster);
    registry_.SetRegistrationObserver(
        [&cluster](const std::string& uuid) { cluster.Forward(EnvelopeKind::Registered, uuid, {}); });
  }
  // The cluster the node joined; null for a node that runs alone.
  const ClusterBus* cluster() const { return cluster_; }

 private:
  const ProxyConfig& startConfig() const { return *config_.Current(); }

  LiveConfig config_;
  GatewayStats stats_;
  // Shared with the requests that hold one of its connections.
  std::shared_ptr<platform::fcgi::ConnectionPool> fcgiConnections_;
  // The handler acts on the registry, and the registry's clients publish
  // through the handler: the handler comes first and only keeps a
  // reference to the registry until a command runs.
  FcgiRedisHandle control_;
  RequestClients registry_;
  ClientGroups groups_;
  ClusterBus* cluster_ = nullptr;
};

}  // namespace wsgate::proxy
