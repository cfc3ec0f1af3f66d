#include "proxy/client/presence_event.h"

#include "platform/piece_source.h"
#include "platform/uuid.h"
#include "proxy/message/client_event.h"

#include <chrono>
#include <memory>

namespace wsgate::proxy {

namespace {

void publishClientEvent(const ClientContext& context, const std::string& uuid, const ClientIdentity& identity,
                        std::string_view type, std::string_view group, std::string_view reason) {
  // The channel now, for a reload's channel applies at once to every client.
  const std::optional<std::string> channel = context.config.Current()->Extra.EventsChannel;
  if (!channel) return;
  context.events.PublishEvent(*channel, [&] {
    ClientEvent event{.Type = std::string(type),
                      .ID = platform::NewUuidV4(),
                      .UUID = uuid,
                      .IP = identity.ip,
                      .Port = identity.port,
                      .Vars = identity.vars,
                      .Group = std::string(group),
                      .Reason = std::string(reason),
                      .Time = std::chrono::system_clock::now()};
    return std::make_shared<const platform::BytesPieces>(event.Data());
  }, nullptr);
}

}  // namespace

void PublishPresenceEvent(const ClientContext& context, const std::string& uuid, const ClientIdentity& identity,
                          std::string_view type, std::optional<DisconnectReason> reason) {
  publishClientEvent(context, uuid, identity, type, {}, reason ? DisconnectReasonText(*reason) : std::string_view());
}

void PublishGroupEvent(const ClientContext& context, const std::string& uuid, const ClientIdentity& identity,
                       std::string_view type, const std::string& group, std::string_view reason) {
  publishClientEvent(context, uuid, identity, type, group, reason);
}

}  // namespace wsgate::proxy
