#include "proxy/message/client_event.h"

#include "platform/json.h"
#include "platform/logger.h"

namespace wsgate::proxy {

platform::Bytes ClientEvent::Data() const {
  std::string time;
  if (!AppendRfc3339LocalTime(time, Time)) {
    WSGATE_LOG("{}", kTimeOutOfRange);
    return platform::MakeBytes({});
  }
  std::string out;
  platform::json::ObjectWriter object(out);
  object.Member("id", ID);
  object.Member("uuid", UUID);
  object.Member("ip", IP);
  object.Member("port", Port);
  object.Member("vars", Vars);
  object.Member("type", Type);
  if (!Reason.empty()) object.Member("reason", Reason);
  object.Member("time", time);
  object.Finish();
  return platform::MakeBytes(std::move(out));
}

}  // namespace wsgate::proxy
