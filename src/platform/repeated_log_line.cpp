#include "platform/repeated_log_line.h"

#include <utility>

namespace wsgate::platform {

RepeatedLogLine::RepeatedLogLine(spdlog::source_loc where, spdlog::level::level_enum level, std::string message)
    : where_(where), level_(level), message_(std::move(message)), sameBytes_(!LinesShowSubject()) {}

void RepeatedLogLine::Add(const LogSubject& subject) {
  if (!sameBytes_) return LogMessageAbout(subject, where_, level_, message_);
  ++held_;
}

void RepeatedLogLine::Flush() {
  if (held_ > 0) LogCopies(where_, level_, message_, std::exchange(held_, 0));
}

}  // namespace wsgate::platform
