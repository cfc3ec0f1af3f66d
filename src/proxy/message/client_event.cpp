#include "proxy/message/client_event.h"

#include "proxy/message/event_json.h"

namespace wsgate::proxy {

platform::Bytes ClientEvent::Data() const {
  // A record without a group or a reason, as a connect is, leaves the member out.
  EventMember kind[3] = {{"type", Type}};
  std::size_t kindSize = 1;
  if (!Group.empty()) kind[kindSize++] = {"group", Group};
  if (!Reason.empty()) kind[kindSize++] = {"reason", Reason};
  return EncodeEvent({ID, UUID, IP, Port, Vars, std::span(kind, kindSize), Time});
}

}  // namespace wsgate::proxy
