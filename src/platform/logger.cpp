#include "platform/logger.h"

#include "platform/buffered_fd_sink.h"

#include <spdlog/pattern_formatter.h>

#include <exception>
#include <unistd.h>

namespace wsgate::platform {

namespace {

std::terminate_handler previousTerminate = nullptr;

// Lines gathered but not yet written would be lost with the process.
[[noreturn]] void flushThenTerminate() {
  Logger().flush();
  if (previousTerminate) previousTerminate();
  std::abort();
}

// Gathered and written in batches: one write per line would cost more than
// the work most lines report.
const std::shared_ptr<BufferedFdSink>& standardOutput() {
  static const auto sink = std::make_shared<BufferedFdSink>(STDOUT_FILENO);
  return sink;
}

}  // namespace

spdlog::logger& Logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto made = std::make_shared<spdlog::logger>("wsgate", standardOutput());
    made->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y/%m/%d %H:%M:%S %s:%#: %v", spdlog::pattern_time_type::local));
    made->set_level(spdlog::level::info);
    made->flush_on(spdlog::level::off);
    previousTerminate = std::set_terminate(flushThenTerminate);
    return made;
  }();
  return *logger;
}

std::uint64_t DroppedLogLines() { return standardOutput()->DroppedLines(); }

}  // namespace wsgate::platform
