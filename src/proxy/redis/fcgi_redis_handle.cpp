#include "proxy/redis/fcgi_redis_handle.h"

#include "platform/logger.h"
#include "proxy/cluster/client_routing.h"
#include "proxy/config/version.h"
#include "proxy/redis/group_command.h"
#include "redis/connection_commands.h"
#include "redis/info_text.h"
#include "redis/protocol_commands.h"

#include <unordered_set>

namespace wsgate::proxy {

const std::string ERR_PARAMS = "error params";

redis::CommandTable FcgiRedisHandle::Commands() {
  using redis::Arguments;
  using redis::Call;
  using redis::Client;
  return {
      {"client", 1, redis::kNoArgLimit, redis::ClientCommand},
      {"command", 0, redis::kNoArgLimit, redis::CommandIntrospection},
      {"del", 1, 1, [this](const Arguments& args, Client&) -> Call { return Del(*args[0]); }},
      {"echo", 1, 1, redis::Echo, redis::kArgumentsRequired},
      GroupCommandRow(groups_, cluster_),
      redis::helloCommand(std::string(kVersion)),
      {"info", 0, redis::kNoArgLimit,
       [this](const Arguments& args, Client&) -> Call { return Info(redis::textsFrom(args, 0)); }},
      {"number", 0, 0, [this](const Arguments&, Client&) -> Call { return Number(); }},
      {"publish", 2, 2, [this](const Arguments& args, Client&) -> Call { return Publish(*args[0], args[1]); }},
      {"select", 1, 1, redis::Select},
      {"set", 2, 2, [this](const Arguments& args, Client&) -> Call { return Set(*args[0], args[1]); }},
      {"subscribe", 1, redis::kNoArgLimit,
       [this](const Arguments& args, Client& client) -> Call { return Subscribe(client, redis::bytesFrom(args, 0)); },
       redis::kAllowedWhileSubscribed},
      {"version", 0, 0, [this](const Arguments&, Client&) -> Call { return Version(); }},
  };
}

void FcgiRedisHandle::Shutdown() { WSGATE_LOG(Info, "redis server will shutdown"); }

boost::asio::awaitable<redis::Outcome> FcgiRedisHandle::Version() {
  // The same for every request: one reply for the process, none made per request.
  static const redis::BulkReply kVersionReply(std::string{kVersion});
  co_return redis::sharedReply(kVersionReply);
}

boost::asio::awaitable<redis::Outcome> FcgiRedisHandle::Number() {
  const std::int64_t local = clients_.Number();
  co_return redis::ownedReply(redis::IntegerReply(cluster_ ? cluster_->Number(local) : local));
}

boost::asio::awaitable<redis::Outcome> FcgiRedisHandle::Del(std::string clientUUID) {
  if (PendingAct pending = RouteDel(clients_, cluster_, clientUUID)) co_await std::move(*pending);
  co_return redis::okReply();
}

boost::asio::awaitable<redis::Outcome> FcgiRedisHandle::Set(std::string clientUUID, platform::Bytes message) {
  // Still +OK, which callers rely on, but counted. In a cluster the client
  // may be on another node, which the SET goes to.
  if (!cluster_ && clientUUID != kAllClients && !clients_.GetClient(clientUUID)) {
    Count(stats_.pushesWithoutClient);
    co_return redis::okReply();
  }
  if (PendingAct pending = RouteSet(clients_, cluster_, clientUUID, std::move(message))) co_await std::move(*pending);
  co_return redis::okReply();
}

bool FcgiRedisHandle::passesMaxSubscriptions(const redis::Client& client,
                                             const std::vector<platform::Bytes>& channelNames) const {
  const std::optional<std::size_t> max = clients_.context().config.Current()->Extra.MaxSubscriptions;
  if (!max) return false;
  std::unordered_set<std::string_view> added;
  for (const platform::Bytes& channel : channelNames) {
    if (!client.Subscribed.HasChannel(*channel)) added.insert(*channel);
  }
  return static_cast<std::size_t>(client.Subscribed.ChannelCount()) + added.size() > *max;
}

boost::asio::awaitable<redis::Outcome> FcgiRedisHandle::Subscribe(redis::Client& client,
                                                                 std::vector<platform::Bytes> channelNames) {
  if (channelNames.empty()) co_return redis::errorValueReply(ERR_PARAMS);
  if (passesMaxSubscriptions(client, channelNames))
    co_return redis::ownedReply(redis::ErrorReply("ERR", "max number of subscriptions reached"));
  co_return redis::streamOutcome(SubscribeChannels(client, channelNames));
}

boost::asio::awaitable<redis::Outcome> FcgiRedisHandle::Publish(std::string channelName, platform::Bytes message) {
  if (cluster_) cluster_->Forward(EnvelopeKind::Publish, channelName, *message);
  co_return redis::ownedReply(redis::IntegerReply(PublishToChannel(channelName, message)));
}

boost::asio::awaitable<redis::Outcome> FcgiRedisHandle::Info(std::vector<std::string> sections) {
  const std::shared_ptr<const redis::Server> server = infoSources_.controlServer.lock();
  const std::vector<redis::InfoSection> all = GatewayInfo(stats_, ReadFigures(server.get()), infoSources_.configFile);
  co_return redis::ownedReply(redis::BulkStringReply(platform::MakeBytes(redis::InfoText(all, sections))));
}

GatewayFigures FcgiRedisHandle::ReadFigures(const redis::Server* controlServer) {
  std::optional<ClusterFigures> cluster;
  if (cluster_) cluster = cluster_->Figures();
  GatewayFigures figures =
      ReadGatewayFigures(*this, static_cast<std::uint64_t>(clients_.Number()), controlServer, std::move(cluster));
  const GroupTable::Figures groups = groups_.table().Count();
  figures.groups = groups.groups;
  figures.groupMemberships = groups.memberships;
  return figures;
}

void FcgiRedisHandle::PublishEvent(const std::string& channelName, const redis::MessageSource& makeEvent,
                                   std::shared_ptr<const void> companion) {
  std::int64_t handed = 0;
  if (cluster_ && cluster_->LinkUp()) {
    // The other nodes' subscribers are not known here: the event is made for them in any case.
    const platform::SharedPieces pieces = makeEvent();
    std::string event;
    if (pieces) {
      event.reserve(pieces->Size());
      platform::AppendPieces(*pieces, event);
    }
    cluster_->Forward(EnvelopeKind::Event, channelName, event);
    handed = PublishToChannel(channelName, [&pieces] { return pieces; }, std::move(companion));
  } else {
    handed = PublishToChannel(channelName, makeEvent, std::move(companion));
  }
  if (handed > 0) Count(stats_.eventsPublished, static_cast<std::uint64_t>(handed));
}

}  // namespace wsgate::proxy
