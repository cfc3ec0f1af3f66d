#include "proxy/message/pub_sub_message.h"

#include "proxy/message/event_json.h"

namespace wsgate::proxy {

void PubSubMessage::UpdateMessage(platform::Bytes message, std::string id) {
  ID = std::move(id);
  Message = std::move(message);
  Time = std::chrono::system_clock::now();
}

platform::Bytes PubSubMessage::Data() const {
  std::string out;
  AppendData(out, 0);
  return platform::MakeBytes(std::move(out));
}

void PubSubMessage::AppendData(std::string& out, std::size_t trailer) const {
  const EventMember kind[] = {{"message", Message ? std::string_view(*Message) : std::string_view()}};
  AppendEvent(out, {ID, UUID, IP, Port, Vars, kind, Time}, trailer);
}

}  // namespace wsgate::proxy
