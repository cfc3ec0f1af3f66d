#include "proxy/cluster/cluster_node.h"

#include "platform/escaped_exception.h"
#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/uuid.h"
#include "proxy/cluster/client_routing.h"
#include "proxy/cluster/group_routing.h"
#include "proxy/cluster/stream_reply.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>

namespace wsgate::proxy {

namespace asio = boost::asio;

namespace {

// How often a node writes its client count (which lives a few seconds).
constexpr std::chrono::seconds kCountRefresh{1};
// One stream entry carries at most this many envelopes and bytes of them
// (or one envelope of any size): enough that a Redis command per entry
// costs little per message under load, few enough that a stream full to
// its bound in entries, and a read of a hundred entries, stay modest.
constexpr std::size_t kMaxBatchEnvelopes = 64;
constexpr std::size_t kMaxBatchBytes = 64u << 10;
// What may wait behind the XADD of each stream, or for the link to come back: a few seconds
// of a busy node's messages. Past either bound, a slow or absent Redis
// costs messages (counted), not the node's memory.
constexpr std::size_t kMaxKeptMessages = 100000;
constexpr std::size_t kMaxKeptBytes = 64u << 20;
// The largest message sent on to the other nodes: one reply of a read
// carries up to a hundred entries per stream, and must stay well within
// what Redis and the node buffer for one connection.
constexpr std::size_t kMaxForwardedBytes = 16u << 20;
// How long a message for a UUID no node is known to hold waits for the
// client's announcement, and how many may wait at once. A loaded node reads
// the announcement of a client that has just connected elsewhere well after
// a hundred milliseconds; a second costs only that a push to nobody is
// counted later.
constexpr std::chrono::milliseconds kUnroutedWait{1000};
constexpr std::size_t kMaxUnrouted = 10000;
// The UUIDs of one roster envelope.
constexpr std::size_t kRosterChunk = 10000;
// The target of a node's last roster envelope: after it, its list is complete.
constexpr std::string_view kRosterEnd = "end";
// How long after asking for rosters the directory may still miss clients.
constexpr std::chrono::seconds kRosterWait{3};
// How long a node's stream outlives the node's last refresh: long enough
// for a node stopped a while to find it again, short enough that the
// streams of nodes gone do not pile up.
constexpr std::string_view kOwnStreamLifeMs = "600000";

ClusterNode* nodeOf(void* privdata) { return static_cast<ClusterNode*>(privdata); }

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
                                           settings.clusterTimeout(), std::move(switched));
}

}  // namespace

ClusterNode::ClusterNode(const Settings& settings, asio::any_io_executor executor, RequestClients& clients,
                         ClientGroups& groups, redis::RedisHandler& subscriptions, GatewayStats& stats)
    : node_(removeDashes(platform::NewUuidV4())),
      clusterName_(settings.clusterName()),
      address_(redisDescription(settings)),
      allStream_(AllNodesStream(clusterName_)),
      ownStream_(NodeStream(clusterName_, node_)),
      streamLength_(std::to_string(settings.clusterStreamLength())),
      seal_(settings.ClusterSecret),
      clients_(clients),
      groups_(groups),
      subscriptions_(subscriptions),
      stats_(stats),
      counts_(clusterName_, node_),
      nodeGroups_(clusterName_, node_),
      strand_(asio::make_strand(std::move(executor))),
      locator_(sentinelLocator(settings, strand_, [this](const std::string& address) { masterSwitched(address); })),
      publisher_(strand_, addressSource(), settings.ClusterPassword, settings.clusterTimeout(),
                 {[this] { updateState(""); }, [this](const std::string& why) { linkLost(why); }}),
      reader_(strand_, clusterName_, addressSource(), settings.ClusterPassword, settings.clusterTimeout(),
              {ownStream_, allStream_}, settings.clusterStreamLength(), kMaxForwardedBytes + 1024,
              {.reading = [this] { updateState(""); },
               .down = [this](const std::string& why) { linkLost(why); },
               .entry = [this](std::string_view payload) { received(payload); },
               .missed = [this](const std::string& stream, std::uint64_t count) { missed(stream, count); },
               .refused = [this] { ignore(); }}),
      refreshTimer_(strand_),
      unroutedTimer_(strand_),
      refusedLog_(kRefusedLogPeriod) {}

ClusterNode::~ClusterNode() {
  // The callbacks of replies in flight reach this node: end the
  // connections while every member is still there.
  stopping_ = true;
  publisher_.Drop();
  reader_.Drop();
}

void ClusterNode::Start() {
  asio::post(strand_, [this] {
    WSGATE_LOG(Info, "cluster {}: node {} connects to redis {}", clusterName_, node_, address_);
    publisher_.Start();
    reader_.Start();
    refreshCount();
  });
}

void ClusterNode::Stop() {
  asio::post(strand_, [this] {
    stopping_ = true;
    refreshTimer_.cancel();
    unroutedTimer_.cancel();
    if (publisher_.Usable()) {
      counts_.Leave(publisher_);
      nodeGroups_.Leave(publisher_);
    }
    updateState("");
    publisher_.Stop();
    reader_.Stop();
    if (locator_) locator_->Stop();
  });
}

RedisLink::AddressSource ClusterNode::addressSource() const {
  return locator_ ? locator_->Source() : RedisLink::FixedAddress(address_);
}

void ClusterNode::masterSwitched(const std::string& address) {
  const std::string why = "the master moved to " + address;
  publisher_.Reconnect(why);
  reader_.Reconnect(why);
}

void ClusterNode::Forward(EnvelopeKind kind, std::string_view target, std::string_view message) {
  if (target.size() + message.size() > kMaxForwardedBytes) {
    Count(dropped_);
    WSGATE_LOG(Warn, "cluster {}: a message of {} bytes stays on this node: more than {} bytes", clusterName_,
               target.size() + message.size(), kMaxForwardedBytes);
    return;
  }
  std::string payload = sealedEnvelope(kind, target, message);
  std::optional<std::string> registered;
  if (kind == EnvelopeKind::Registered) {
    registered.emplace(target);
    registrationSent(*registered);
  }
  asio::post(strand_, [this, kind, target = std::string(target), payload = std::move(payload),
                       registered = std::move(registered)]() mutable {
    route(kind, target, std::move(payload), std::move(registered));
  });
}

std::string ClusterNode::sealedEnvelope(EnvelopeKind kind, std::string_view target, std::string_view message) const {
  return seal_.Seal(EncodeEnvelope(kind, node_, target, message));
}

void ClusterNode::route(EnvelopeKind kind, const std::string& target, std::string payload,
                        std::optional<std::string> registered) {
  std::optional<std::string> stream = destination(kind, target);
  if (!stream) {
    holdUnrouted(target, std::move(payload));
    return;
  }
  send({std::move(*stream), std::move(payload), std::move(registered)});
}

// A client that has just connected on another node may not be announced
// here yet: its messages wait a moment for the announcement, then count as
// pushes to no client. Nothing crosses Redis for a UUID no node holds.
void ClusterNode::holdUnrouted(const std::string& uuid, std::string payload) {
  if (unroutedCount_ >= kMaxUnrouted) {
    Count(stats_.pushesWithoutClient);
    return;
  }
  Unrouted& held = unrouted_[uuid];
  if (held.messages.empty()) held.since = std::chrono::steady_clock::now();
  held.messages.push_back(std::move(payload));
  ++unroutedCount_;
  if (!unroutedSweeping_) sweepUnroutedLater();
}

void ClusterNode::sweepUnroutedLater() {
  unroutedSweeping_ = true;
  unroutedTimer_.expires_after(kUnroutedWait);
  unroutedTimer_.async_wait([this](const boost::system::error_code& error) {
    unroutedSweeping_ = false;
    if (!error) sweepUnrouted();
  });
}

void ClusterNode::sweepUnrouted() {
  const auto expired = std::chrono::steady_clock::now() - kUnroutedWait;
  std::erase_if(unrouted_, [&](const auto& entry) {
    if (entry.second.since > expired) return false;
    unroutedCount_ -= entry.second.messages.size();
    Count(stats_.pushesWithoutClient, entry.second.messages.size());
    return true;
  });
  if (!unrouted_.empty()) sweepUnroutedLater();
}

void ClusterNode::holderKnown(const std::string& uuid, const std::string& node) {
  directory_.Hold(uuid, node);
  if (unrouted_.empty()) return;
  const auto it = unrouted_.find(uuid);
  if (it == unrouted_.end()) return;
  Unrouted held = std::move(it->second);
  unrouted_.erase(it);
  unroutedCount_ -= held.messages.size();
  for (std::string& payload : held.messages) send({NodeStream(clusterName_, node), std::move(payload), std::nullopt});
}

std::optional<std::string> ClusterNode::destination(EnvelopeKind kind, const std::string& target) const {
  if (kind == EnvelopeKind::Hello) return NodeStream(clusterName_, target);
  if ((kind != EnvelopeKind::Set && kind != EnvelopeKind::Del) || target == kAllClients) return allStream_;
  if (const std::string* holder = directory_.Holder(target)) return NodeStream(clusterName_, *holder);
  if (std::chrono::steady_clock::now() < directoryIncompleteUntil_) return allStream_;
  return std::nullopt;
}

// In order per stream: nothing goes to a stream before what waits for it
// already. One XADD per stream awaits its reply at a time; what comes
// meanwhile waits and goes in the next, as one entry.
void ClusterNode::send(Outgoing outgoing) {
  StreamQueue& queue = queues_[outgoing.stream];
  if (up_ && !queue.adding && queue.waiting.empty()) {
    std::vector<Outgoing> batch;
    batch.push_back(std::move(outgoing));
    if (add(queue, batch)) return;
    outgoing = std::move(batch.front());
  }
  keep(queue, std::move(outgoing));
}

bool ClusterNode::add(StreamQueue& queue, std::vector<Outgoing>& batch) {
  std::string words;
  if (batch.size() > 1) {
    std::size_t bytes = 0;
    for (const Outgoing& outgoing : batch) bytes += outgoing.payload.size() + 8;  // and its length line
    words.reserve(bytes);
    for (const Outgoing& outgoing : batch) AppendWord(words, outgoing.payload);
  }
  const bool one = batch.size() == 1;
  const std::string_view args[] = {"XADD", batch.front().stream, "MAXLEN", "~", streamLength_, "*",
                                   one ? kEnvelopeField : kBatchField, one ? batch.front().payload : words};
  if (!publisher_.Command(onAdded, this, args)) return false;
  queue.adding = true;
  addedCount_ += batch.size();
  added_.push_back(std::move(batch));
  return true;
}

void ClusterNode::keep(StreamQueue& queue, Outgoing outgoing) {
  if (keptCount_ < kMaxKeptMessages && keptBytes_ + outgoing.payload.size() <= kMaxKeptBytes) {
    keptBytes_ += outgoing.payload.size();
    ++keptCount_;
    queue.waiting.push_back(std::move(outgoing));
    return;
  }
  if (!up_) {
    ++droppedWhileDown_;
  } else if (!overflowLogged_) {
    overflowLogged_ = true;
    WSGATE_LOG(Warn, "cluster {}: {} messages wait for redis, dropping messages for other nodes", clusterName_,
               addedCount_ + keptCount_);
  }
  drop(outgoing);
}

void ClusterNode::drop(const Outgoing& outgoing) {
  Count(dropped_);
  if (outgoing.registered) registrationDone(*outgoing.registered);
}

void ClusterNode::sendKept() {
  for (auto& [stream, queue] : queues_) sendWaiting(queue);
}

void ClusterNode::sendWaiting(StreamQueue& queue) {
  if (!up_ || queue.adding || queue.waiting.empty()) return;
  std::vector<Outgoing> batch;
  std::size_t bytes = 0;
  while (!queue.waiting.empty() && batch.size() < kMaxBatchEnvelopes &&
         (batch.empty() || bytes + queue.waiting.front().payload.size() <= kMaxBatchBytes)) {
    bytes += queue.waiting.front().payload.size();
    batch.push_back(std::move(queue.waiting.front()));
    queue.waiting.pop_front();
  }
  const std::size_t count = batch.size();
  if (!add(queue, batch)) {
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue.waiting.push_front(std::move(*it));
    return;
  }
  keptBytes_ -= bytes;
  keptCount_ -= count;
  if (keptCount_ < kMaxKeptMessages / 2) overflowLogged_ = false;
}

// Without a reply the connection ended: the entry may or may not be in the
// stream, so its envelopes go again on the next connection (at least once),
// before what waited meanwhile, which came later.
void ClusterNode::onAdded(void* owner, const redisReply* reply) {
  ClusterNode* node = nodeOf(owner);
  std::vector<Outgoing> batch = std::move(node->added_.front());
  node->added_.pop_front();
  node->addedCount_ -= batch.size();
  if (node->stopping_) return;
  StreamQueue& queue = node->queues_[batch.front().stream];
  queue.adding = false;
  if (!reply) {
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      node->keptBytes_ += it->payload.size();
      ++node->keptCount_;
      queue.waiting.push_front(std::move(*it));
    }
    return;
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    for (const Outgoing& outgoing : batch) node->drop(outgoing);
  }
  node->sendWaiting(queue);
  // The queues of nodes gone do not pile up.
  if (!queue.adding && queue.waiting.empty()) node->queues_.erase(batch.front().stream);
}

void ClusterNode::received(std::string_view payload) {
  if (stopping_) return;
  const std::optional<std::string_view> opened = seal_.Open(payload);
  if (!opened) {
    refuse();
    return;
  }
  std::optional<Envelope> envelope = DecodeEnvelope(*opened);
  if (!envelope) {
    ignore();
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

void ClusterNode::ignore() {
  Count(ignored_);
  if (ignoredLogged_) return;
  ignoredLogged_ = true;
  WSGATE_LOG(Warn, "cluster {}: ignored a message that is not a node's", clusterName_);
}

void ClusterNode::missed(const std::string& stream, std::uint64_t count) {
  Count(missed_, count);
  WSGATE_LOG(Warn, "cluster {}: {} messages in {} were trimmed before this node read them", clusterName_, count,
             platform::LogText(stream));
  // Announcements may be among them: ask every node again who it holds.
  if (stream == allStream_) greet(knownNodes_);
}

void ClusterNode::linkLost(const std::string& why) {
  if (stopping_) return;
  updateState(why);
}

void ClusterNode::updateState(const std::string& why) {
  const bool nowUp = !stopping_ && publisher_.Usable() && reader_.Reading();
  if (nowUp && !readBefore_) {
    readBefore_ = true;
    // Echoes of registrations sent before the first read are never read.
    std::lock_guard lock(registrationsMutex_);
    registrationsInFlight_.clear();
  }
  up_ = nowUp;
  if (nowUp) {
    if (reported_ == Reported::Up) return;
    reported_ = Reported::Up;
    ignoredLogged_ = false;
    refreshesUp_ = 0;
    WSGATE_LOG(Info, "cluster {}: node {} joined through redis {}", clusterName_, node_, address_);
    if (droppedWhileDown_ > 0) {
      WSGATE_LOG(Warn, "cluster {}: {} messages for other nodes were dropped while redis was unreachable", clusterName_,
                 droppedWhileDown_);
      droppedWhileDown_ = 0;
    }
    sendKept();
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
      holderKnown(envelope.target, envelope.node);
      replaceRegistered(envelope);
      return;
    case EnvelopeKind::Departed:
      directory_.Release(envelope.target, envelope.node);
      return;
    case EnvelopeKind::Hello:
      if (envelope.target == node_) sendRoster();
      return;
    case EnvelopeKind::Roster:
      if (std::optional<std::vector<std::string>> uuids = DecodeWords(envelope.message)) {
        for (const std::string& uuid : *uuids) holderKnown(uuid, envelope.node);
        if (envelope.target == kRosterEnd) rosterArrived(envelope.node);
      } else {
        ignore();
      }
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
    ignore();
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

// Rosters go in the stream for all, in order with this node's
// registrations and departures, so that every reader applies them in the
// order they happened here.
void ClusterNode::sendRoster() {
  const std::vector<std::string> uuids = clients_.UUIDs();
  std::size_t from = 0;
  do {
    const std::size_t to = std::min(uuids.size(), from + kRosterChunk);
    const std::vector<std::string> chunk(uuids.begin() + static_cast<std::ptrdiff_t>(from),
                                         uuids.begin() + static_cast<std::ptrdiff_t>(to));
    const std::string_view target = to == uuids.size() ? kRosterEnd : "";
    send({allStream_, sealedEnvelope(EnvelopeKind::Roster, target, EncodeWords(chunk)), std::nullopt});
    from = to;
  } while (from < uuids.size());
}

void ClusterNode::greet(const std::vector<std::string>& nodes) {
  for (const std::string& node : nodes) {
    send({NodeStream(clusterName_, node), sealedEnvelope(EnvelopeKind::Hello, node, ""), std::nullopt});
    rostersAwaited_.insert(node);
  }
  directoryIncompleteUntil_ = std::chrono::steady_clock::now() + kRosterWait;
  rosterArrived("");
}

// Once every roster asked for is in, the directory knows every client.
void ClusterNode::rosterArrived(const std::string& node) {
  rostersAwaited_.erase(node);
  if (rostersAwaited_.empty()) directoryIncompleteUntil_ = std::chrono::steady_clock::now();
}

// The directory follows the nodes alive: a node gone takes its clients
// with it, a node new (or back) is asked for its roster. The first
// refresh after the link comes up only asks for the node ids.
void ClusterNode::followNodes() {
  if (++refreshesUp_ < 2) return;
  const std::vector<std::string>& live = counts_.OtherNodes();
  directory_.KeepOnly(live);
  std::vector<std::string> arrived;
  for (const std::string& node : live) {
    if (std::find(knownNodes_.begin(), knownNodes_.end(), node) == knownNodes_.end()) arrived.push_back(node);
  }
  knownNodes_ = live;
  std::erase_if(rostersAwaited_, [&live](const std::string& node) {
    return std::find(live.begin(), live.end(), node) == live.end();
  });
  if (!arrived.empty() || refreshesUp_ == 2) greet(arrived);
}

void ClusterNode::refreshCount() {
  if (stopping_) return;
  if (up_ && publisher_.Usable()) {
    counts_.Refresh(publisher_, clients_.Number());
    nodeGroups_.Refresh(publisher_, groups_.table().Memberships(), counts_.OtherNodes());
    const std::string_view args[] = {"PEXPIRE", ownStream_, kOwnStreamLifeMs};
    publisher_.Command(RedisLink::IgnoreReply, this, args);
    followNodes();
  }
  refreshTimer_.expires_after(kCountRefresh);
  refreshTimer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) refreshCount();
  });
}

std::int64_t ClusterNode::Number(std::int64_t local) const { return local + (up_ ? counts_.Others() : 0); }

ClusterFigures ClusterNode::Figures() const {
  const bool up = up_.load();
  return {.name = clusterName_,
          .node = node_,
          .linkUp = up,
          .nodes = up ? counts_.Nodes() : 1,
          .dropped = dropped_.load(),
          .missed = Read(missed_),
          .ignored = Read(ignored_),
          .refused = Read(refused_),
          .sentinelRefused = locator_ ? locator_->RefusedAnswers() : 0};
}

std::vector<GroupMembership> ClusterNode::OtherMemberships() const {
  return up_ ? nodeGroups_.Others() : std::vector<GroupMembership>{};
}

void ClusterNode::registrationSent(const std::string& uuid) {
  std::lock_guard lock(registrationsMutex_);
  // A count, not a flag: when one UUID registers twice before the first echo, that echo lowers 2
  // to 1 and the mark stays until the second.
  ++registrationsInFlight_[uuid];
}

void ClusterNode::registrationDone(const std::string& uuid) {
  std::lock_guard lock(registrationsMutex_);
  auto it = registrationsInFlight_.find(uuid);
  // A missing entry is normal: a new subscription clears the map while echoes or drops may still
  // be on their way.
  if (it != registrationsInFlight_.end() && --it->second == 0) registrationsInFlight_.erase(it);
}

bool ClusterNode::registrationInFlight(const std::string& uuid) {
  std::lock_guard lock(registrationsMutex_);
  return registrationsInFlight_.contains(uuid);
}

}  // namespace wsgate::proxy
