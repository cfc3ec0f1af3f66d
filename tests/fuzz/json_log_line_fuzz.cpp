// The JSON form of a log line, built from arbitrary message, address and id
// bytes, any level and any time the system clock holds: one line, valid
// UTF-8 without a raw control byte or line separator, one JSON object whose
// members decode to the message (each invalid byte as U+FFFD) and to the
// address and id as the text form shows them.
#include "fuzz_check.h"
#include "platform/json_log_formatter.h"
#include "platform/log_text.h"
#include "platform/logger.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <string>
#include <string_view>

namespace {

using namespace wsgate;
using fuzz::IsDigits;
using fuzz::Require;

// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM" or with "-HH:MM".
bool IsLogTime(std::string_view t) {
  return t.size() == 29 && IsDigits(t.substr(0, 4)) && t[4] == '-' && IsDigits(t.substr(5, 2)) && t[7] == '-' &&
         IsDigits(t.substr(8, 2)) && t[10] == 'T' && IsDigits(t.substr(11, 2)) && t[13] == ':' &&
         IsDigits(t.substr(14, 2)) && t[16] == ':' && IsDigits(t.substr(17, 2)) && t[19] == '.' &&
         IsDigits(t.substr(20, 3)) && (t[23] == '+' || t[23] == '-') && IsDigits(t.substr(24, 2)) && t[26] == ':' &&
         IsDigits(t.substr(27, 2));
}

std::string shown(std::string_view peerText) { return fmt::format("{}", platform::LogText(peerText)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseOddTimeZone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto level = static_cast<spdlog::level::level_enum>(input.ConsumeIntegralInRange<int>(0, 5));
  const auto sinceEpoch = std::chrono::nanoseconds(input.ConsumeIntegral<std::int64_t>());
  const bool aboutSomeone = input.ConsumeBool();
  const std::string client = input.ConsumeRandomLengthString();
  const std::string uuid = input.ConsumeRandomLengthString();
  const std::string message = input.ConsumeRemainingBytesAsString();

  spdlog::details::log_msg record(spdlog::source_loc{"src/proxy/x.cpp", 7, ""}, "wsgate", level,
                                  spdlog::string_view_t(message.data(), message.size()));
  record.time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
  const platform::LogSubject subject{client, uuid};
  platform::JsonLogFormatter formatter;
  std::string line;
  formatter.Write(line, record, aboutSomeone ? &subject : nullptr);

  Require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "not one line");
  line.pop_back();
  Require(fuzz::IsValidUtf8(line), "the line is not valid UTF-8");
  for (const char c : line) Require(static_cast<unsigned char>(c) >= 0x20, "a raw control byte");
  Require(line.find("\xE2\x80\xA8") == std::string::npos && line.find("\xE2\x80\xA9") == std::string::npos,
          "a raw line or paragraph separator");
  const auto members = fuzz::JsonObjectReader::Read(line);
  Require(members.has_value(), "the line is not a JSON object of strings");
  std::size_t expected = 4;
  if (aboutSomeone) expected += uuid.empty() ? 1 : 2;
  Require(members->size() == expected, "the wrong members");
  Require((*members)[0].first == "time" && IsLogTime((*members)[0].second), "time member is wrong");
  Require((*members)[1].first == "level", "level member out of place");
  Require((*members)[2] == std::pair<std::string, std::string>{"source", "x.cpp:7"}, "source member is wrong");
  Require((*members)[3].first == "msg" && (*members)[3].second == fuzz::ReplaceInvalidUtf8(message),
          "msg does not decode to the message");
  if (aboutSomeone) {
    Require((*members)[4].first == "client" && (*members)[4].second == shown(client), "client member is wrong");
    if (!uuid.empty())
      Require((*members)[5].first == "uuid" && (*members)[5].second == shown(uuid), "uuid member is wrong");
  }
  return 0;
}
