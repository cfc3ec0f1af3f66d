// The JSON events of a client message and of a client's connect or
// disconnect, built from arbitrary field bytes and times. Their text must be
// valid UTF-8, valid JSON, safe inside HTML, and give back every field with
// each invalid byte replaced by U+FFFD.
#include "fuzz_check.h"
#include "platform/json.h"
#include "proxy/message/client_event.h"
#include "proxy/message/event_json.h"
#include "proxy/message/pub_sub_message.h"
#include "proxy/message/rfc3339_time.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace wsgate;
using fuzz::IsDigits;
using fuzz::Require;

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1..9 digits without a
// trailing zero, then "Z" or "+HH:MM" / "-HH:MM".
bool IsRfc3339(std::string_view t) {
  if (t.size() < 20 || !IsDigits(t.substr(0, 4)) || t[4] != '-' || !IsDigits(t.substr(5, 2)) || t[7] != '-' ||
      !IsDigits(t.substr(8, 2)) || t[10] != 'T' || !IsDigits(t.substr(11, 2)) || t[13] != ':' ||
      !IsDigits(t.substr(14, 2)) || t[16] != ':' || !IsDigits(t.substr(17, 2))) {
    return false;
  }
  t.remove_prefix(19);
  if (t.front() == '.') {
    const std::size_t digits = t.find_first_not_of("0123456789", 1);
    if (digits == std::string_view::npos || digits < 2 || digits > 10 || t[digits - 1] == '0') return false;
    t.remove_prefix(digits);
  }
  if (t == "Z") return true;
  return t.size() == 6 && (t[0] == '+' || t[0] == '-') && IsDigits(t.substr(1, 2)) && t[3] == ':' &&
         IsDigits(t.substr(4, 2));
}

void CheckTimeText(std::int64_t seconds, std::uint32_t nanoseconds) {
  std::string out = "x";
  if (proxy::AppendRfc3339LocalTime(out, seconds, nanoseconds)) {
    Require(out[0] == 'x' && IsRfc3339(std::string_view(out).substr(1)), "time text is not RFC 3339");
  } else {
    Require(out == "x", "a time out of range appended text");
  }
}

using Members = std::vector<std::pair<std::string_view, std::string_view>>;

// `expected` holds every member but the time, which comes last.
void CheckEvent(const platform::Bytes& data, const Members& expected) {
  Require(data != nullptr, "Data gave a null pointer");
  const std::string_view json = *data;
  Require(fuzz::IsValidUtf8(json), "event is not valid UTF-8");
  Require(json.find_first_of("<>&") == std::string_view::npos, "event holds a raw <, > or &");
  Require(json.find("\xE2\x80\xA8") == std::string_view::npos && json.find("\xE2\x80\xA9") == std::string_view::npos,
          "event holds a raw line or paragraph separator");
  const auto members = fuzz::JsonObjectReader::Read(json);
  Require(members.has_value(), "event is not a JSON object of strings");

  Require(members->size() == expected.size() + 1, "event has the wrong number of members");
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    Require((*members)[i].first == expected[i].first, "member out of place");
    Require((*members)[i].second == fuzz::ReplaceInvalidUtf8(expected[i].second), "member does not decode to its field");
  }
  Require(members->back().first == "time" && IsRfc3339(members->back().second), "time member is wrong");
}

// The string escaped in pieces of about `budget` bytes is the string escaped whole.
void CheckPieces(std::string_view text, std::size_t budget) {
  std::string whole;
  platform::json::AppendString(whole, text);
  std::string joined = "\"";
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t next = platform::json::AppendStringPiece(joined, text, from, budget);
    Require(next > from, "a piece took no byte");
    from = next;
  }
  joined += '"';
  Require(joined == whole, "the string escaped in pieces differs from the string escaped whole");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseOddTimeZone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto seconds = input.ConsumeIntegral<std::int64_t>();
  const auto nanoseconds = input.ConsumeIntegralInRange<std::uint32_t>(0, 999'999'999);
  CheckTimeText(seconds, nanoseconds);

  proxy::PubSubMessage event;
  event.UUID = input.ConsumeRandomLengthString();
  event.IP = input.ConsumeRandomLengthString();
  event.Port = input.ConsumeRandomLengthString();
  event.Vars = input.ConsumeRandomLengthString();
  std::string id = input.ConsumeRandomLengthString();
  const auto sinceEpoch = std::chrono::nanoseconds(input.ConsumeIntegral<std::int64_t>());
  const auto pieceBudget = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  event.UpdateMessage(platform::MakeBytes(input.ConsumeRemainingBytesAsString()), std::move(id));
  event.Time = proxy::EventTime(std::chrono::duration_cast<proxy::EventTime::duration>(sinceEpoch));
  CheckPieces(*event.Message, pieceBudget);
  const proxy::EventMember kind[] = {{"message", *event.Message}};
  const proxy::EventRecord record{event.ID, event.UUID, event.IP, event.Port, event.Vars, kind, event.Time};
  Require(*event.Data() == *proxy::EncodeEvent(record), "the event made in pieces differs from the event made whole");
  CheckEvent(event.Data(), {{"id", event.ID},
                            {"uuid", event.UUID},
                            {"ip", event.IP},
                            {"port", event.Port},
                            {"vars", event.Vars},
                            {"message", *event.Message}});

  // The same fields as a lifecycle event, its type and reason taken from the message and the vars.
  const proxy::ClientEvent lifecycle{.Type = *event.Message,
                                     .ID = event.ID,
                                     .UUID = event.UUID,
                                     .IP = event.IP,
                                     .Port = event.Port,
                                     .Vars = event.Vars,
                                     .Reason = event.Vars,
                                     .Time = event.Time};
  Members expected = {{"id", lifecycle.ID},     {"uuid", lifecycle.UUID}, {"ip", lifecycle.IP},
                      {"port", lifecycle.Port}, {"vars", lifecycle.Vars}, {"type", lifecycle.Type}};
  if (!lifecycle.Reason.empty()) expected.emplace_back("reason", lifecycle.Reason);
  CheckEvent(lifecycle.Data(), expected);
  return 0;
}
