#pragma once
// One log line written many times in a row by one thread, the same message
// each time and only its subject changing: the "read" line of a publish, once
// for each subscriber it reached. While the subject does not show in the line
// (LinesShowSubject), the line is formatted once and its bytes are written
// for each time it was added, at Flush; else each line is written at once, as
// LogMessageAbout writes it. Either way the lines are those LogMessageAbout
// would write, in the order they were added.
//
// Threads: one object on one thread. A line the thread logs otherwise while
// lines are held goes out after them only if Flush is called first.
#include "platform/logger.h"

#include <cstddef>
#include <string>

namespace wsgate::platform {

class RepeatedLogLine {
 public:
  RepeatedLogLine(spdlog::source_loc where, spdlog::level::level_enum level, std::string message);
  ~RepeatedLogLine() { Flush(); }
  RepeatedLogLine(const RepeatedLogLine&) = delete;
  RepeatedLogLine& operator=(const RepeatedLogLine&) = delete;

  // One more line about `subject`.
  void Add(const LogSubject& subject);
  // Writes the lines held.
  void Flush();

 private:
  const spdlog::source_loc where_;
  const spdlog::level::level_enum level_;
  const std::string message_;
  const bool sameBytes_;  // whether every line is the same bytes, whatever its subject
  std::size_t held_ = 0;
};

}  // namespace wsgate::platform
