#include "platform/json_log_formatter.h"

#include "platform/json.h"
#include "platform/log_options.h"
#include "platform/log_text.h"
#include "platform/logger.h"

#include <fmt/format.h>

#include <cstring>
#include <iterator>

namespace wsgate::platform {

namespace {

// Levels the service does not write (trace, critical) are shown as their nearest.
std::string_view levelName(spdlog::level::level_enum level) {
  if (level <= spdlog::level::debug) return NameOf(LogLevel::Debug);
  if (level == spdlog::level::info) return NameOf(LogLevel::Info);
  if (level == spdlog::level::warn) return NameOf(LogLevel::Warn);
  return NameOf(LogLevel::Error);
}

// The file's name without its folders, as the text form shows it.
std::string_view baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void JsonLogFormatter::Write(std::string& line, const spdlog::details::log_msg& message, const LogSubject* subject) {
  json::ObjectWriter object(line);
  field_.clear();
  time_.Append(field_, message.time);
  object.Member("time", field_);
  object.Member("level", levelName(message.level));
  field_.clear();
  if (!message.source.empty())
    fmt::format_to(std::back_inserter(field_), "{}:{}", baseName(message.source.filename), message.source.line);
  object.Member("source", field_);
  object.Member("msg", std::string_view(message.payload.data(), message.payload.size()));
  if (subject) {
    field_.clear();
    fmt::format_to(std::back_inserter(field_), "{}", LogText(subject->client));
    object.Member("client", field_);
    if (!subject->uuid.empty()) {
      field_.clear();
      fmt::format_to(std::back_inserter(field_), "{}", LogText(subject->uuid));
      object.Member("uuid", field_);
    }
  }
  object.Finish();
  line += '\n';
}

void JsonLogFormatter::format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& dest) {
  line_.clear();
  Write(line_, message, SubjectOf(std::string_view(message.payload.data(), message.payload.size())));
  dest.append(line_.data(), line_.data() + line_.size());
}

std::unique_ptr<spdlog::formatter> JsonLogFormatter::clone() const { return std::make_unique<JsonLogFormatter>(); }

}  // namespace wsgate::platform
