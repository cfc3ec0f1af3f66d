#pragma once
// This process as one node of a cluster sharing a Redis server: one
// connection publishes what the node's commands and clients do for the
// others, one subscribes to what the others do and applies it here, and
// keys per node with a short expiry carry each node's client count and
// group memberships. The Redis server is named, or found through Redis
// Sentinel and followed across failovers; with the cluster's secret every
// message is sealed, and one read without a valid seal is refused.
//
// While Redis cannot be reached the node serves its own clients alone,
// logging the loss once and the return once; nothing waits for Redis.
#include "platform/log_throttle.h"
#include "proxy/figures/gateway_stats.h"
#include "proxy/client/registry.h"
#include "proxy/cluster/cluster_bus.h"
#include "proxy/cluster/envelope_seal.h"
#include "proxy/cluster/node_counts.h"
#include "proxy/cluster/node_groups.h"
#include "proxy/cluster/redis_link.h"
#include "proxy/cluster/sentinel_locator.h"
#include "proxy/config/settings.h"
#include "proxy/groups/client_groups.h"
#include "redis/handler.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace wsgate::proxy {

class ClusterNode : public ClusterBus {
 public:
  // `settings` has cluster(). Acts on `clients`, their `groups` and on the
  // subscribers of `subscriptions`, which must outlive the node.
  ClusterNode(const Settings& settings, boost::asio::any_io_executor executor, RequestClients& clients,
              ClientGroups& groups, redis::RedisHandler& subscriptions, GatewayStats& stats);
  ~ClusterNode() override;
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  void Start();
  // Takes this node's count out of Redis and ends both connections.
  void Stop();

  const std::string& NodeId() const { return node_; }

  void Forward(EnvelopeKind kind, std::string_view target, std::string_view message) override;
  bool LinkUp() const override { return up_.load(); }
  std::int64_t Number(std::int64_t local) const override;
  ClusterFigures Figures() const override;
  std::vector<GroupMembership> OtherMemberships() const override;

 private:
  // All below run on the strand.
  // Sends the payload, or drops and counts it; a dropped registration is done.
  void publish(std::string payload, const std::string* registeredUuid);
  // Hands the payload to the publishing connection; false when the link is
  // down or too many commands wait for Redis.
  bool send(const std::string& payload);
  void publisherUp(redisAsyncContext* context);
  void subscriberUp(redisAsyncContext* context);
  void linkLost(const std::string& why);
  void updateState(const std::string& why);
  void received(std::string_view payload);
  void refuse();
  void masterSwitched(const std::string& address);
  void apply(Envelope envelope);
  void replaceRegistered(const Envelope& envelope);
  void applyToGroup(const Envelope& envelope);
  void refreshCount();
  static void onPublished(redisAsyncContext* context, void* reply, void* privdata);
  static void onMessage(redisAsyncContext* context, void* reply, void* privdata);

  // Registrations of this node on their way through Redis, per UUID: while
  // one is, another node's registration of the same UUID came before it in
  // the channel's one order, so the local client is the later and stays.
  void registrationSent(const std::string& uuid);
  void registrationDone(const std::string& uuid);
  bool registrationInFlight(const std::string& uuid);

  const std::string node_;
  const std::string clusterName_;
  const std::string address_;  // where Redis is, as the log lines say
  const std::string channel_;
  const EnvelopeSeal seal_;
  RequestClients& clients_;
  ClientGroups& groups_;
  redis::RedisHandler& subscriptions_;
  GatewayStats& stats_;
  NodeCounts counts_;
  NodeGroups nodeGroups_;
  ClusterStrand strand_;
  std::unique_ptr<SentinelLocator> locator_;  // with cluster_sentinels; outlives the links that ask it
  RedisLink publisher_;
  RedisLink subscriber_;
  boost::asio::steady_timer refreshTimer_;

  // On the strand only.
  enum class Reported { Nothing, Up, Down };
  Reported reported_ = Reported::Nothing;
  bool subscribed_ = false;
  bool stopping_ = false;
  bool overflowLogged_ = false;
  std::deque<std::size_t> pendingSizes_;  // the PUBLISH commands awaiting their reply, in order
  std::size_t pendingBytes_ = 0;
  std::uint64_t droppedWhileDown_ = 0;

  // Read from any thread.
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> dropped_{0};
  Counter refused_{0};
  platform::LogThrottle refusedLog_;

  std::mutex registrationsMutex_;
  std::unordered_map<std::string, unsigned> registrationsInFlight_;
};

}  // namespace wsgate::proxy
