#pragma once
// Lays out a log line as one JSON object on one line:
// {"time":"2027-01-02T17:52:49.123+00:00","level":"info","source":"file.cpp:42","msg":"...","client":"...","uuid":"..."}
// `msg` is the text the text form shows; `client` and `uuid` are there when
// the line is about a client or a control connection (uuid only when known),
// each shown as LogText shows a peer's text. Strings are escaped as
// json::AppendString does, so the line is valid UTF-8 and valid JSON whatever
// bytes the message holds, and has no raw control byte.
//
// One object per thread (BufferedFdSink clones it for each): it keeps the
// thread's time text and scratch space.
#include "platform/log_time.h"

#include <spdlog/formatter.h>

#include <memory>
#include <string>
#include <string_view>

namespace wsgate::platform {

struct LogSubject;

class JsonLogFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

  // The line for these parts, line feed included; `subject` may be null.
  void Write(std::string& line, const spdlog::details::log_msg& message, const LogSubject* subject);

 private:
  LogTime time_;
  std::string line_;
  std::string field_;
};

}  // namespace wsgate::platform
