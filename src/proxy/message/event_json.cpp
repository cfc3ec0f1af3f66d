#include "proxy/message/event_json.h"

#include "platform/json.h"
#include "platform/logger.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace wsgate::proxy {
namespace {

// Time text plus the object's fixed part: keys, quotes, separators.
constexpr std::size_t kFixedJsonBytes = 128;
// A kind member's quotes around its key, its colon and its comma.
constexpr std::size_t kMemberPunctuationBytes = 4;

// Appends the record as AppendEvent does, or with the value of its last kind
// member left empty when `leaveLastValue`. Where that value begins, just past
// its opening quote; nothing when the time has no text, which is logged.
std::optional<std::size_t> writeEvent(std::string& out, const EventRecord& record, std::size_t trailer,
                                      bool leaveLastValue) {
  std::string time;
  if (!AppendRfc3339LocalTime(time, record.time)) {
    WSGATE_LOG(Warn, "{}", kTimeOutOfRange);
    return std::nullopt;
  }
  // Sized exactly before it is written: a message of control bytes grows
  // sixfold, and growing the text by doubling would hold two large copies.
  std::size_t size = kFixedJsonBytes;
  for (std::string_view value : {record.id, record.uuid, record.ip, record.port, record.vars})
    size += platform::json::StringSize(value);
  const std::size_t kept = record.kindMembers.size() - (leaveLastValue ? 1 : 0);
  auto valueOf = [&](std::size_t member) {
    return member < kept ? record.kindMembers[member].value : std::string_view();
  };
  for (std::size_t member = 0; member < record.kindMembers.size(); ++member)
    size += record.kindMembers[member].key.size() + kMemberPunctuationBytes +
            platform::json::StringSize(valueOf(member));
  out.reserve(out.size() + size + trailer);
  platform::json::ObjectWriter object(out);
  object.Member("id", record.id);
  object.Member("uuid", record.uuid);
  object.Member("ip", record.ip);
  object.Member("port", record.port);
  object.Member("vars", record.vars);
  std::size_t lastValue = out.size();
  for (std::size_t member = 0; member < record.kindMembers.size(); ++member) {
    object.Member(record.kindMembers[member].key, valueOf(member));
    lastValue = out.size() - 1;  // within the value's quotes
  }
  object.Member("time", time);
  object.Finish();
  return lastValue;
}

}  // namespace

void AppendEvent(std::string& out, const EventRecord& record, std::size_t trailer) {
  writeEvent(out, record, trailer, false);
}

platform::SharedPieces EventPieces(const EventRecord& record, platform::Bytes lastValue) {
  std::string before;
  const std::optional<std::size_t> split = writeEvent(before, record, 0, true);
  if (!split) return nullptr;
  std::string after = before.substr(*split);
  before.resize(*split);
  return std::make_shared<const platform::EnclosedPieces>(
      std::move(before), std::make_shared<const platform::json::EscapedStringPieces>(std::move(lastValue)),
      std::move(after));
}

platform::Bytes EncodeEvent(const EventRecord& record) {
  std::string out;
  AppendEvent(out, record);
  return platform::MakeBytes(std::move(out));
}

}  // namespace wsgate::proxy
