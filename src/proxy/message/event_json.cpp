#include "proxy/message/event_json.h"

#include "platform/json.h"
#include "platform/logger.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace wsgate::proxy {
namespace {

// Time text plus the object's fixed part: keys, quotes, separators.
constexpr std::size_t kFixedJsonBytes = 128;
// A kind member's quotes around its key, its colon and its comma.
constexpr std::size_t kMemberPunctuationBytes = 4;

}  // namespace

platform::Bytes EncodeEvent(const EventRecord& record) {
  std::string time;
  if (!AppendRfc3339LocalTime(time, record.time)) {
    WSGATE_LOG(Warn, "{}", kTimeOutOfRange);
    return platform::MakeBytes({});
  }
  // Sized exactly before it is written: a message of control bytes grows
  // sixfold, and growing the text by doubling would hold two large copies.
  std::size_t size = kFixedJsonBytes;
  for (std::string_view value : {record.id, record.uuid, record.ip, record.port, record.vars})
    size += platform::json::StringSize(value);
  for (const EventMember& member : record.kindMembers)
    size += member.key.size() + kMemberPunctuationBytes + platform::json::StringSize(member.value);
  std::string out;
  out.reserve(size);
  platform::json::ObjectWriter object(out);
  object.Member("id", record.id);
  object.Member("uuid", record.uuid);
  object.Member("ip", record.ip);
  object.Member("port", record.port);
  object.Member("vars", record.vars);
  for (const EventMember& member : record.kindMembers) object.Member(member.key, member.value);
  object.Member("time", time);
  object.Finish();
  return platform::MakeBytes(std::move(out));
}

}  // namespace wsgate::proxy
