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
  if (const platform::SharedPieces pieces = Pieces()) {
    out.reserve(pieces->Size());
    platform::AppendPieces(*pieces, out);
  }
  return platform::MakeBytes(std::move(out));
}

platform::SharedPieces PubSubMessage::Pieces() const {
  const EventMember kind[] = {{"message", {}}};
  return EventPieces({ID, UUID, IP, Port, Vars, kind, Time}, Message ? Message : platform::MakeBytes({}));
}

}  // namespace wsgate::proxy
