#include "platform/logger.h"

#include "platform/buffered_fd_sink.h"
#include "platform/json_log_formatter.h"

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

std::unique_ptr<spdlog::formatter> textFormatter() {
  return std::make_unique<spdlog::pattern_formatter>("%Y/%m/%d %H:%M:%S %s:%#: %v", spdlog::pattern_time_type::local);
}

// What LogMessageAbout is writing on this thread: the subject, and the
// message it belongs to, so that a line the sink writes of its own meanwhile
// (the count of dropped lines) is not taken for it.
struct CurrentSubject {
  const LogSubject* subject = nullptr;
  const char* payload = nullptr;
};
thread_local CurrentSubject currentSubject;

}  // namespace

spdlog::logger& Logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto made = std::make_shared<spdlog::logger>("wsgate", standardOutput());
    made->set_formatter(textFormatter());
    made->set_level(SpdlogLevel(LogLevel::Debug));
    made->flush_on(spdlog::level::off);
    previousTerminate = std::set_terminate(flushThenTerminate);
    return made;
  }();
  return *logger;
}

std::uint64_t DroppedLogLines() { return standardOutput()->DroppedLines(); }

// spdlog keeps the level in an atomic.
void SetLogLevel(LogLevel level) { Logger().set_level(SpdlogLevel(level)); }

// Only standard output's sink: a sink added beside it (a test's) keeps its form.
void SetLogFormat(LogFormat format) {
  Logger();  // made with its text formatter first, which must not replace this one
  if (format == LogFormat::Json) {
    standardOutput()->set_formatter(std::make_unique<JsonLogFormatter>());
  } else {
    standardOutput()->set_formatter(textFormatter());
  }
}

void LogMessageAbout(const LogSubject& subject, spdlog::source_loc where, spdlog::level::level_enum level,
                     std::string_view message) {
  currentSubject = {&subject, message.data()};
  Logger().log(where, level, spdlog::string_view_t(message.data(), message.size()));
  currentSubject = {};
}

const LogSubject* SubjectOf(std::string_view payload) {
  return currentSubject.payload == payload.data() ? currentSubject.subject : nullptr;
}

}  // namespace wsgate::platform
