#include "proxy/message/client_event.h"

#include "proxy/message/event_json.h"

namespace wsgate::proxy {

platform::Bytes ClientEvent::Data() const {
  const EventMember kind[] = {{"type", Type}, {"reason", Reason}};
  // A record without a reason, as a connect is, leaves the member out.
  const std::size_t kindSize = Reason.empty() ? 1 : 2;
  return EncodeEvent({ID, UUID, IP, Port, Vars, std::span(kind, kindSize), Time});
}

}  // namespace wsgate::proxy
