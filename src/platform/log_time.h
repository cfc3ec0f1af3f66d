#pragma once
// A log line's time as RFC 3339 text in the host's local time zone, with
// milliseconds and a numeric offset: "2027-01-02T17:52:49.123+01:00".
// One object per thread: it keeps the text of the last second it saw, so a
// busy log asks the C library for local time once a second.
#include <chrono>
#include <cstdint>
#include <string>

namespace wsgate::platform {

class LogTime {
 public:
  void Append(std::string& out, std::chrono::system_clock::time_point time);

 private:
  static constexpr std::int64_t kNoSecond = INT64_MIN;
  std::int64_t second_ = kNoSecond;  // the second `date_` and `offset_` are of
  std::string date_;                 // "YYYY-MM-DDTHH:MM:SS"
  std::string offset_;               // "+HH:MM"
};

}  // namespace wsgate::platform
