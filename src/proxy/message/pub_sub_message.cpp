#include "proxy/message/pub_sub_message.h"

#include "proxy/message/event_json.h"

namespace wsgate::proxy {

void PubSubMessage::UpdateMessage(platform::Bytes message, std::string id) {
  ID = std::move(id);
  Message = std::move(message);
  Time = std::chrono::system_clock::now();
}

platform::Bytes PubSubMessage::Data() const {
  const EventMember kind[] = {{"message", Message ? std::string_view(*Message) : std::string_view()}};
  return EncodeEvent({ID, UUID, IP, Port, Vars, kind, Time});
}

}  // namespace wsgate::proxy
