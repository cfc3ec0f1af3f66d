#pragma once
// This process as one node of a cluster sharing a Redis server. What the
// node's commands and clients do for the others goes into Redis streams on
// one connection: into the stream of the one node that holds the client a
// message is for (as the client directory says), or into the stream for
// all. Another connection reads this node's stream and the stream for all
// from where it last stood and applies what the others did. Keys per node
// with a short expiry carry each node's client count and group memberships.
// The Redis server is named, or found through Redis Sentinel and followed
// across failovers; with the cluster's secret every message is sealed, and
// one read without a valid seal is refused.
//
// While Redis cannot be reached the node serves its own clients alone,
// logging the loss once and the return once; what it has for the others
// waits, within a bound, and goes once Redis is back. Nothing waits for Redis.
#include "platform/log_throttle.h"
#include "proxy/figures/gateway_stats.h"
#include "proxy/client/registry.h"
#include "proxy/cluster/client_directory.h"
#include "proxy/cluster/cluster_bus.h"
#include "proxy/cluster/envelope_seal.h"
#include "proxy/cluster/node_counts.h"
#include "proxy/cluster/node_groups.h"
#include "proxy/cluster/redis_link.h"
#include "proxy/cluster/sentinel_locator.h"
#include "proxy/cluster/stream_reader.h"
#include "proxy/config/settings.h"
#include "proxy/groups/client_groups.h"
#include "redis/handler.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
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
  // An envelope on its way to a stream; `registered` names the UUID of a registration.
  struct Outgoing {
    std::string stream;
    std::string payload;
    std::optional<std::string> registered;
  };

  // This node's envelope, sealed when the cluster has a secret; any thread.
  std::string sealedEnvelope(EnvelopeKind kind, std::string_view target, std::string_view message) const;

  // All below run on the strand.
  void route(EnvelopeKind kind, const std::string& target, std::string payload, std::optional<std::string> registered);
  void holdUnrouted(const std::string& uuid, std::string payload);
  void sweepUnroutedLater();
  void sweepUnrouted();
  // The directory learnt that `node` holds `uuid`: what waited for it goes there.
  void holderKnown(const std::string& uuid, const std::string& node);
  // The stream the envelope goes to; none when no node is known to hold its client.
  std::optional<std::string> destination(EnvelopeKind kind, const std::string& target) const;
  // The envelopes bound for one stream that wait, and whether an XADD to it awaits its reply.
  struct StreamQueue {
    std::deque<Outgoing> waiting;  // in order
    bool adding = false;
  };
  // Adds the envelope to its stream, keeps it while the link is down or an
  // XADD to the stream awaits its reply, or drops and counts it past the
  // bounds; a dropped registration is done.
  void send(Outgoing outgoing);
  // One XADD of the batch (of one stream, in order) as one entry; takes the
  // batch when it goes, leaves it when the link cannot take the command.
  bool add(StreamQueue& queue, std::vector<Outgoing>& batch);
  void keep(StreamQueue& queue, Outgoing outgoing);
  void drop(const Outgoing& outgoing);
  void sendKept();
  // What waits for the stream goes, as one entry within the batch bounds.
  void sendWaiting(StreamQueue& queue);
  static void onAdded(void* owner, const redisReply* reply);
  void linkLost(const std::string& why);
  void updateState(const std::string& why);
  void received(std::string_view payload);
  // A message that does not open with the cluster's seal: counted, logged at most once a minute.
  void refuse();
  // A message or entry that opens but is no node's: counted, logged once per time the link is up.
  void ignore();
  void missed(const std::string& stream, std::uint64_t count);
  RedisLink::AddressSource addressSource() const;
  void masterSwitched(const std::string& address);
  void apply(Envelope envelope);
  void replaceRegistered(const Envelope& envelope);
  void applyToGroup(const Envelope& envelope);
  void sendRoster();
  void greet(const std::vector<std::string>& nodes);
  void rosterArrived(const std::string& node);
  void followNodes();
  void refreshCount();

  // Registrations of this node on their way through Redis, per UUID: while
  // one is, another node's registration of the same UUID came before it in
  // the stream's one order, so the local client is the later and stays.
  void registrationSent(const std::string& uuid);
  void registrationDone(const std::string& uuid);
  bool registrationInFlight(const std::string& uuid);

  const std::string node_;
  const std::string clusterName_;
  const std::string address_;  // where Redis is, as the log lines say
  const std::string allStream_;
  const std::string ownStream_;
  const std::string streamLength_;  // the MAXLEN of every XADD, as text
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
  StreamReader reader_;
  boost::asio::steady_timer refreshTimer_;
  boost::asio::steady_timer unroutedTimer_;

  // On the strand only.
  enum class Reported { Nothing, Up, Down };
  Reported reported_ = Reported::Nothing;
  bool stopping_ = false;
  bool overflowLogged_ = false;
  bool ignoredLogged_ = false;
  bool readBefore_ = false;
  std::deque<std::vector<Outgoing>> added_;  // the XADD commands awaiting their reply, in order
  std::size_t addedCount_ = 0;               // the envelopes in them
  std::unordered_map<std::string, StreamQueue> queues_;  // by stream
  std::size_t keptCount_ = 0;  // the envelopes waiting in every queue
  std::size_t keptBytes_ = 0;
  std::uint64_t droppedWhileDown_ = 0;
  ClientDirectory directory_;
  std::vector<std::string> knownNodes_;  // the other live nodes as the last refresh saw them
  std::set<std::string> rostersAwaited_;
  struct Unrouted {
    std::chrono::steady_clock::time_point since;
    std::vector<std::string> messages;  // envelopes, in the order taken
  };
  std::unordered_map<std::string, Unrouted> unrouted_;  // by UUID
  std::size_t unroutedCount_ = 0;
  bool unroutedSweeping_ = false;  // the nodes asked for their roster that have not sent it all
  unsigned refreshesUp_ = 0;             // count refreshes since the link came up
  // Until then a message for a UUID the directory does not know goes to
  // every node: the rosters asked for may still be on their way.
  std::chrono::steady_clock::time_point directoryIncompleteUntil_ = std::chrono::steady_clock::time_point::max();

  // Read from any thread.
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> dropped_{0};
  Counter missed_{0};
  Counter ignored_{0};
  Counter refused_{0};
  platform::LogThrottle refusedLog_;

  std::mutex registrationsMutex_;
  std::unordered_map<std::string, unsigned> registrationsInFlight_;
};

}  // namespace wsgate::proxy
