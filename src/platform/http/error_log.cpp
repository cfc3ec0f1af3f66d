#include "platform/http/error_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace wsgate::platform::http {

void LogServerError(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // One write per line, so lines from several threads stay whole.
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", local, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace wsgate::platform::http
