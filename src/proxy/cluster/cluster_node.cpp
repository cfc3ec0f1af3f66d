#include "proxy/cluster/cluster_node.h"

#include "platform/escaped_exception.h"
#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/uuid.h"
#include "proxy/cluster/client_routing.h"
#include "proxy/cluster/group_routing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <chrono>

namespace wsgate::proxy {

namespace asio = boost::asio;

namespace {

// How often a node writes its client count (which lives a few seconds).
constexpr std::chrono::seconds kCountRefresh{1};
// The PUBLISH commands that may wait for Redis at once, and their bytes:
// past either bound, a slow Redis costs messages, not the node's memory.
constexpr std::size_t kMaxPendingCommands = 10000;
constexpr std::size_t kMaxPendingBytes = 64u << 20;
// The largest message sent on to the other nodes: Redis disconnects a
// subscriber whose output passes 32 MiB at once (its default pub/sub limit),
// which would cut every node off for one message.
constexpr std::size_t kMaxForwardedBytes = 16u << 20;

ClusterNode* nodeOf(void* privdata) { return static_cast<ClusterNode*>(privdata); }

std::string_view textOf(const redisReply* reply) { return {reply->str, reply->len}; }

// A flood of forged messages costs one line a minute.
constexpr std::chrono::minutes kRefusedLogPeriod{1};

std::string removeDashes(std::string text) {
  std::erase(text, '-');
  return text;
}

std::string redisDescription(const Settings& settings) {
  if (settings.ClusterRedis) return *settings.ClusterRedis;
  return fmt::format("master {} from sentinels {}", *settings.ClusterMasterName,
                     fmt::join(*settings.ClusterSentinels, ","));
}

std::unique_ptr<SentinelLocator> sentinelLocator(const Settings& settings, const ClusterStrand& strand,
                                                 SentinelLocator::Switched switched) {
  if (!settings.ClusterSentinels) return nullptr;
  return std::make_unique<SentinelLocator>(strand, settings.clusterName(), *settings.ClusterSentinels,
                                           *settings.ClusterMasterName, settings.ClusterSentinelPassword,
                                           std::move(switched));
}

}  // namespace

ClusterNode::ClusterNode(const Settings& settings, asio::any_io_executor executor, RequestClients& clients,
                         ClientGroups& groups, redis::RedisHandler& subscriptions, GatewayStats& stats)
    : node_(removeDashes(platform::NewUuidV4())),
      clusterName_(settings.clusterName()),
      address_(redisDescription(settings)),
      channel_(ClusterChannel(clusterName_)),
      seal_(settings.ClusterSecret),
      clients_(clients),
      groups_(groups),
      subscriptions_(subscriptions),
      stats_(stats),
      counts_(clusterName_, node_),
      nodeGroups_(clusterName_, node_),
      strand_(asio::make_strand(std::move(executor))),
      locator_(sentinelLocator(settings, strand_, [this](const std::string& address) { masterSwitched(address); })),
      publisher_(strand_, locator_ ? locator_->Source() : RedisLink::FixedAddress(address_), settings.ClusterPassword,
                 {[this](redisAsyncContext*) { updateState(""); }, [this](const std::string& why) { linkLost(why); }}),
      subscriber_(strand_, locator_ ? locator_->Source() : RedisLink::FixedAddress(address_),
                  settings.ClusterPassword,
                  {[this](redisAsyncContext* context) { subscriberUp(context); },
                   [this](const std::string& why) {
                     subscribed_ = false;
                     linkLost(why);
                   }}),
      refreshTimer_(strand_),
      refusedLog_(kRefusedLogPeriod) {}

ClusterNode::~ClusterNode() {
  // The callbacks of replies in flight reach this node: end the
  // connections while every member is still there.
  stopping_ = true;
  publisher_.Drop();
  subscriber_.Drop();
}

void ClusterNode::Start() {
  asio::post(strand_, [this] {
    WSGATE_LOG(Info, "cluster {}: node {} connects to redis {}", clusterName_, node_, address_);
    publisher_.Start();
    subscriber_.Start();
    refreshCount();
  });
}

void ClusterNode::Stop() {
  asio::post(strand_, [this] {
    stopping_ = true;
    refreshTimer_.cancel();
    if (redisAsyncContext* context = publisher_.context()) {
      counts_.Leave(context);
      nodeGroups_.Leave(context);
    }
    updateState("");
    publisher_.Stop();
    subscriber_.Stop();
    if (locator_) locator_->Stop();
  });
}

void ClusterNode::masterSwitched(const std::string& address) {
  const std::string why = "the master moved to " + address;
  publisher_.Reconnect(why);
  subscriber_.Reconnect(why);
}

void ClusterNode::Forward(EnvelopeKind kind, std::string_view target, std::string_view message) {
  if (target.size() + message.size() > kMaxForwardedBytes) {
    Count(dropped_);
    WSGATE_LOG(Warn, "cluster {}: a message of {} bytes stays on this node: more than {} bytes", clusterName_,
               target.size() + message.size(), kMaxForwardedBytes);
    return;
  }
  std::string payload = seal_.Seal(EncodeEnvelope(kind, node_, target, message));
  std::optional<std::string> registered;
  if (kind == EnvelopeKind::Registered) {
    registered.emplace(target);
    registrationSent(*registered);
  }
  asio::post(strand_, [this, payload = std::move(payload), registered = std::move(registered)]() mutable {
    publish(std::move(payload), registered ? &*registered : nullptr);
  });
}

void ClusterNode::publish(std::string payload, const std::string* registeredUuid) {
  if (send(payload)) return;
  Count(dropped_);
  if (registeredUuid) registrationDone(*registeredUuid);
}

bool ClusterNode::send(const std::string& payload) {
  redisAsyncContext* context = up_ ? publisher_.context() : nullptr;
  if (!context) {
    ++droppedWhileDown_;
    return false;
  }
  if (pendingSizes_.size() >= kMaxPendingCommands || pendingBytes_ + payload.size() > kMaxPendingBytes) {
    if (!overflowLogged_) {
      overflowLogged_ = true;
      WSGATE_LOG(Warn, "cluster {}: {} messages wait for redis, dropping messages for other nodes", clusterName_,
                 pendingSizes_.size());
    }
    return false;
  }
  if (redisAsyncCommand(context, onPublished, this, "PUBLISH %b %b", channel_.data(), channel_.size(),
                        payload.data(), payload.size()) != REDIS_OK)
    return false;
  pendingSizes_.push_back(payload.size());
  pendingBytes_ += payload.size();
  return true;
}

void ClusterNode::onPublished(redisAsyncContext*, void*, void* privdata) {
  ClusterNode* node = nodeOf(privdata);
  node->pendingBytes_ -= node->pendingSizes_.front();
  node->pendingSizes_.pop_front();
  if (node->pendingSizes_.size() < kMaxPendingCommands / 2) node->overflowLogged_ = false;
}

void ClusterNode::subscriberUp(redisAsyncContext* context) {
  redisAsyncCommand(context, onMessage, this, "SUBSCRIBE %b", channel_.data(), channel_.size());
}

void ClusterNode::onMessage(redisAsyncContext*, void* reply, void* privdata) {
  ClusterNode* node = nodeOf(privdata);
  const auto* answer = static_cast<const redisReply*>(reply);
  if (!answer || node->stopping_) return;  // the connection is being freed
  if (answer->type == REDIS_REPLY_ERROR) {
    WSGATE_LOG(Warn, "cluster {}: redis refused the subscription: {}", node->clusterName_,
               platform::LogText(textOf(answer)));
    return;
  }
  if (answer->type != REDIS_REPLY_ARRAY || answer->elements < 3 || answer->element[0]->type != REDIS_REPLY_STRING)
    return;
  const std::string_view what = textOf(answer->element[0]);
  if (what == "subscribe") {
    // Echoes of registrations sent before the subscription are lost.
    {
      std::lock_guard lock(node->registrationsMutex_);
      node->registrationsInFlight_.clear();
    }
    node->subscribed_ = true;
    node->updateState("");
    return;
  }
  if (what != "message" || answer->element[2]->type != REDIS_REPLY_STRING) return;
  node->received(textOf(answer->element[2]));
}

void ClusterNode::received(std::string_view payload) {
  const std::optional<std::string_view> opened = seal_.Open(payload);
  if (!opened) {
    refuse();
    return;
  }
  std::optional<Envelope> envelope = DecodeEnvelope(*opened);
  if (!envelope) {
    WSGATE_LOG(Warn, "cluster {}: ignored a message that is not a node's", clusterName_);
    return;
  }
  if (envelope->node != node_) {
    apply(std::move(*envelope));
  } else if (envelope->kind == EnvelopeKind::Registered) {
    registrationDone(envelope->target);
  }
}

void ClusterNode::refuse() {
  Count(refused_);
  if (refusedLog_.Allow())
    WSGATE_LOG(Warn, "cluster {}: refused a message without this cluster's seal ({} refused so far)", clusterName_,
               Read(refused_));
}

void ClusterNode::linkLost(const std::string& why) {
  if (stopping_) return;
  updateState(why);
}

void ClusterNode::updateState(const std::string& why) {
  const bool nowUp = !stopping_ && publisher_.context() && subscribed_;
  up_ = nowUp;
  if (nowUp) {
    if (reported_ == Reported::Up) return;
    reported_ = Reported::Up;
    WSGATE_LOG(Info, "cluster {}: node {} joined through redis {}", clusterName_, node_, address_);
    if (droppedWhileDown_ > 0) {
      WSGATE_LOG(Warn, "cluster {}: {} messages for other nodes were dropped while redis was unreachable", clusterName_,
                 droppedWhileDown_);
      droppedWhileDown_ = 0;
    }
    refreshCount();
    return;
  }
  if (why.empty() || reported_ == Reported::Down) return;
  WSGATE_LOG(Warn, "cluster {}: redis {} {} ({}); serving local clients only", clusterName_, address_,
             reported_ == Reported::Up ? "lost" : "unreachable", platform::LogText(why));
  reported_ = Reported::Down;
}

void ClusterNode::apply(Envelope envelope) {
  const auto start = [this](PendingAct pending) {
    if (pending) asio::co_spawn(strand_, std::move(*pending), platform::LogIfEscaped{"cluster routing"});
  };
  // The sending node told the others already; a client not found here is
  // the usual case: it is on another node.
  switch (envelope.kind) {
    case EnvelopeKind::Set:
      start(RouteSet(clients_, nullptr, envelope.target, platform::MakeBytes(std::move(envelope.message))));
      return;
    case EnvelopeKind::Del:
      start(RouteDel(clients_, nullptr, envelope.target));
      return;
    case EnvelopeKind::Publish:
      subscriptions_.PublishToChannel(envelope.target, platform::MakeBytes(std::move(envelope.message)));
      return;
    case EnvelopeKind::Event: {
      const std::int64_t handed =
          subscriptions_.PublishToChannel(envelope.target, platform::MakeBytes(std::move(envelope.message)));
      if (handed > 0) Count(stats_.eventsPublished, static_cast<std::uint64_t>(handed));
      return;
    }
    case EnvelopeKind::Registered:
      replaceRegistered(envelope);
      return;
    case EnvelopeKind::GroupAdd:
    case EnvelopeKind::GroupRemove:
    case EnvelopeKind::GroupSet:
    case EnvelopeKind::GroupDel:
      applyToGroup(envelope);
      return;
  }
}

void ClusterNode::applyToGroup(const Envelope& envelope) {
  const std::string& group = envelope.target;
  if (envelope.kind == EnvelopeKind::GroupSet) {
    asio::co_spawn(strand_, RouteGroupSet(groups_, nullptr, group, platform::MakeBytes(std::string(envelope.message))),
                   [](std::exception_ptr escaped, std::int64_t) { platform::LogEscaped("cluster routing", escaped); });
    return;
  }
  if (envelope.kind == EnvelopeKind::GroupDel) {
    if (PendingAct pending = RouteGroupDel(groups_, nullptr, group))
      asio::co_spawn(strand_, std::move(*pending), platform::LogIfEscaped{"cluster routing"});
    return;
  }
  std::optional<std::vector<std::string>> uuids = DecodeWords(envelope.message);
  if (!uuids) {
    WSGATE_LOG(Warn, "cluster {}: ignored a message that is not a node's", clusterName_);
    return;
  }
  if (envelope.kind == EnvelopeKind::GroupAdd) {
    RouteGroupAdd(groups_, nullptr, group, *uuids);
  } else {
    RouteGroupRemove(groups_, nullptr, group, *uuids);
  }
}

void ClusterNode::replaceRegistered(const Envelope& envelope) {
  if (registrationInFlight(envelope.target)) return;
  std::shared_ptr<Client> client = clients_.GetClient(envelope.target);
  if (!client) return;
  WSGATE_LOG(Info, "cluster {}: client {} registered on node {}, closing it here", clusterName_,
             platform::LogText(envelope.target), envelope.node);
  asio::co_spawn(strand_, Client::CloseHeld(std::move(client), DisconnectReason::Replaced),
                 platform::LogIfEscaped{"cluster close of a client"});
}

void ClusterNode::refreshCount() {
  if (stopping_) return;
  if (redisAsyncContext* context = up_ ? publisher_.context() : nullptr) {
    counts_.Refresh(context, clients_.Number());
    nodeGroups_.Refresh(context, groups_.table().Memberships(), counts_.OtherNodes());
  }
  refreshTimer_.expires_after(kCountRefresh);
  refreshTimer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) refreshCount();
  });
}

std::int64_t ClusterNode::Number(std::int64_t local) const { return local + (up_ ? counts_.Others() : 0); }

ClusterFigures ClusterNode::Figures() const {
  const bool up = up_.load();
  return {clusterName_, node_, up, up ? counts_.Nodes() : 1, dropped_.load(), Read(refused_),
          locator_ ? locator_->RefusedAnswers() : 0};
}

std::vector<GroupMembership> ClusterNode::OtherMemberships() const {
  return up_ ? nodeGroups_.Others() : std::vector<GroupMembership>{};
}

void ClusterNode::registrationSent(const std::string& uuid) {
  std::lock_guard lock(registrationsMutex_);
  ++registrationsInFlight_[uuid];
}

void ClusterNode::registrationDone(const std::string& uuid) {
  std::lock_guard lock(registrationsMutex_);
  auto it = registrationsInFlight_.find(uuid);
  if (it != registrationsInFlight_.end() && --it->second == 0) registrationsInFlight_.erase(it);
}

bool ClusterNode::registrationInFlight(const std::string& uuid) {
  std::lock_guard lock(registrationsMutex_);
  return registrationsInFlight_.contains(uuid);
}

}  // namespace wsgate::proxy
