#include "proxy/message/rfc3339_time.h"

#include <fmt/format.h>

#include <ctime>

namespace wsgate::proxy {

bool AppendRfc3339LocalTime(std::string& out, EventTime time) {
  // Divided by hand: floor<seconds> of the earliest time points does not fit
  // back into nanoseconds.
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = sinceEpoch / kNanosPerSecond;
  std::int64_t nanoseconds = sinceEpoch % kNanosPerSecond;
  if (nanoseconds < 0) {
    nanoseconds += kNanosPerSecond;
    --seconds;
  }
  return AppendRfc3339LocalTime(out, seconds, static_cast<std::uint32_t>(nanoseconds));
}

bool AppendRfc3339LocalTime(std::string& out, std::int64_t unixSeconds, std::uint32_t nanoseconds) {
  const std::time_t seconds = unixSeconds;
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return false;
  const long long year = 1900LL + local.tm_year;
  if (year < 0 || year > 9999) return false;

  auto sink = std::back_inserter(out);
  fmt::format_to(sink, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec);
  if (nanoseconds != 0) {
    int digits = 9;
    while (nanoseconds % 10 == 0) {
      nanoseconds /= 10;
      --digits;
    }
    fmt::format_to(sink, ".{:0{}}", nanoseconds, digits);
  }
  const long offsetSeconds = local.tm_gmtoff;
  if (offsetSeconds == 0) {
    out += 'Z';
    return true;
  }
  // Seconds of an offset (old local mean times) are not written.
  const long offsetMinutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  fmt::format_to(sink, "{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return true;
}

}  // namespace wsgate::proxy
