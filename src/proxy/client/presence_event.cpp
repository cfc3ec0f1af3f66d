#include "proxy/client/presence_event.h"

#include "platform/uuid.h"
#include "proxy/message/client_event.h"

#include <chrono>

namespace wsgate::proxy {

void PublishPresenceEvent(const ClientContext& context, const std::string& uuid, const ClientIdentity& identity,
                          std::string_view type, std::optional<DisconnectReason> reason) {
  const std::optional<std::string>& channel = context.config.Extra.EventsChannel;
  if (!channel) return;
  context.events.PublishEvent(*channel, [&] {
    ClientEvent event{.Type = std::string(type),
                      .ID = platform::NewUuidV4(),
                      .UUID = uuid,
                      .IP = identity.ip,
                      .Port = identity.port,
                      .Vars = identity.vars,
                      .Reason = reason ? std::string(DisconnectReasonText(*reason)) : std::string(),
                      .Time = std::chrono::system_clock::now()};
    return event.Data();
  }, nullptr);
}

}  // namespace wsgate::proxy
