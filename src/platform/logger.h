#pragma once
// The one logger of the process: standard output (written in batches within a
// few milliseconds, and at exit), each line
// "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message" or, with LogFormat::Json, one
// JSON object (json_log_formatter.h), written whole from any thread. A
// logging thread never waits for standard output: past a bound of pending
// bytes, lines are dropped and counted.
//
// Every line has a level; a line below the level set is not formatted, and
// its arguments are not evaluated. SetLogLevel and SetLogFormat are safe from
// any thread at any time: a line being written meanwhile follows the old or
// the new choice, whole.
#include "platform/log_options.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

namespace wsgate::platform {

// Created on first use; the same object for the redis and the proxy layer.
spdlog::logger& Logger();

// Lines dropped since the start because standard output took them too slowly.
std::uint64_t DroppedLogLines();

// Debug (every line) until set.
void SetLogLevel(LogLevel level);
// Text until set; the form of standard output's lines.
void SetLogFormat(LogFormat format);

constexpr spdlog::level::level_enum SpdlogLevel(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// Whether a line of `level` would be written now.
inline bool LogEnabled(LogLevel level) { return Logger().should_log(SpdlogLevel(level)); }

// Whom a line is about: the address of a WebSocket client or a control
// connection, and the client's id (empty for a control connection). Shown as
// fields of their own in JSON lines; the text form has them in its message.
struct LogSubject {
  std::string_view client;
  std::string_view uuid;
};

// Writes `message`, already formatted, about `subject`.
void LogMessageAbout(const LogSubject& subject, spdlog::source_loc where, spdlog::level::level_enum level,
                     std::string_view message);

template <typename... Args>
void LogAbout(const LogSubject& subject, spdlog::source_loc where, spdlog::level::level_enum level,
              fmt::format_string<Args...> format, Args&&... args) {
  spdlog::memory_buf_t message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  LogMessageAbout(subject, where, level, std::string_view(message.data(), message.size()));
}

// The subject LogMessageAbout is writing `payload` about on this thread, or null:
// for the JSON formatter, which sees the line's message and no more.
const LogSubject* SubjectOf(std::string_view payload);

}  // namespace wsgate::platform

// Logs one line at `level` (Debug, Info, Warn or Error) with the caller's file
// and line; arguments are fmt-style and evaluated only when the line is written.
#define WSGATE_LOG(level, ...)                                                                                    \
  do {                                                                                                           \
    constexpr auto wsgateLogLevel_ = ::wsgate::platform::SpdlogLevel(::wsgate::platform::LogLevel::level);       \
    if (::wsgate::platform::Logger().should_log(wsgateLogLevel_))                                                \
      ::wsgate::platform::Logger().log(::spdlog::source_loc{__FILE__, __LINE__, ""}, wsgateLogLevel_, __VA_ARGS__); \
  } while (0)

// The same for a line about one WebSocket client: its address and its id.
#define WSGATE_LOG_CLIENT(level, address, uuid, ...)                                                        \
  do {                                                                                                     \
    constexpr auto wsgateLogLevel_ = ::wsgate::platform::SpdlogLevel(::wsgate::platform::LogLevel::level); \
    if (::wsgate::platform::Logger().should_log(wsgateLogLevel_))                                          \
      ::wsgate::platform::LogAbout(::wsgate::platform::LogSubject{(address), (uuid)},                      \
                                   ::spdlog::source_loc{__FILE__, __LINE__, ""}, wsgateLogLevel_, __VA_ARGS__); \
  } while (0)

// The same for a line about a peer known by its address alone: a control
// connection, or a WebSocket handshake before its client has an id.
#define WSGATE_LOG_PEER(level, address, ...) WSGATE_LOG_CLIENT(level, address, ::std::string_view(), __VA_ARGS__)
