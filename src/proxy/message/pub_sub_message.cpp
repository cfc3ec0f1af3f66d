#include "proxy/message/pub_sub_message.h"

#include "platform/json.h"
#include "platform/logger.h"

namespace wsgate::proxy {
namespace {

// Time text plus the object's fixed part: keys, quotes, separators.
constexpr std::size_t kFixedJsonBytes = 128;

}  // namespace

void PubSubMessage::UpdateMessage(platform::Bytes message, std::string id) {
  ID = std::move(id);
  Message = std::move(message);
  Time = std::chrono::system_clock::now();
}

platform::Bytes PubSubMessage::Data() const {
  std::string time;
  if (!AppendRfc3339LocalTime(time, Time)) {
    WSGATE_LOG("{}", kTimeOutOfRange);
    return platform::MakeBytes({});
  }
  const std::string_view message = Message ? std::string_view(*Message) : std::string_view();

  // Sized exactly before it is written: a message of control bytes grows
  // sixfold, and growing the text by doubling would hold two large copies.
  std::size_t size = kFixedJsonBytes;
  for (std::string_view value : {std::string_view(ID), std::string_view(UUID), std::string_view(IP),
                                 std::string_view(Port), std::string_view(Vars), message})
    size += platform::json::StringSize(value);
  std::string out;
  out.reserve(size);
  platform::json::ObjectWriter object(out);
  object.Member("id", ID);
  object.Member("uuid", UUID);
  object.Member("ip", IP);
  object.Member("port", Port);
  object.Member("vars", Vars);
  object.Member("message", message);
  object.Member("time", time);
  object.Finish();
  return platform::MakeBytes(std::move(out));
}

}  // namespace wsgate::proxy
