#include "platform/log_time.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace wsgate::platform {

void LogTime::Append(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const std::int64_t millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // Floored: a time before the epoch belongs to the second before it.
  std::int64_t second = millis / 1000;
  std::int64_t fraction = millis % 1000;
  if (fraction < 0) {
    fraction += 1000;
    --second;
  }
  if (second != second_) {
    // A time_point of the system clock spans years 1677 to 2262, all of which localtime_r takes.
    const std::time_t seconds = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&seconds, &local);
    date_.clear();
    fmt::format_to(std::back_inserter(date_), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Seconds of an offset (old local mean times) are not written.
    const long offsetMinutes = (local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff) / 60;
    offset_.clear();
    fmt::format_to(std::back_inserter(offset_), "{}{:02}:{:02}", local.tm_gmtoff < 0 ? '-' : '+',
                   offsetMinutes / 60, offsetMinutes % 60);
    second_ = second;
  }
  out += date_;
  fmt::format_to(std::back_inserter(out), ".{:03}", fraction);
  out += offset_;
}

}  // namespace wsgate::platform
