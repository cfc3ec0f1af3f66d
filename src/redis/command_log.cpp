#include "redis/command_log.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/utf8.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace wsgate::redis {

namespace {

// What a log line shows in place of a credential.
constexpr std::string_view kMasked = "***";
// A line buffer that grew past this for one long command is given back.
constexpr std::size_t kKeepLineCapacity = 16 * 1024;

void append(fmt::memory_buffer& line, std::string_view text) { line.append(text.data(), text.data() + text.size()); }

void appendPeerText(fmt::memory_buffer& line, std::string_view text) {
  fmt::format_to(std::back_inserter(line), "{}", platform::LogText(text));
}

// The arguments separated by single spaces, each between `quote`s.
void appendArguments(fmt::memory_buffer& line, CommandFlags flags, const Arguments& args, std::string_view quote) {
  const std::size_t firstSecret = FirstSecretArgument(flags, args);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line.push_back(' ');
    append(line, quote);
    if (i >= firstSecret) {
      append(line, kMasked);
    } else {
      appendPeerText(line, *args[i]);
    }
    append(line, quote);
  }
}

// Every command logs two lines: each is built in this thread's buffer, whole,
// and handed to the logger as it stands, with no string made on the way.
fmt::memory_buffer& lineBuffer() {
  thread_local fmt::memory_buffer line;
  if (line.capacity() > kKeepLineCapacity) line = fmt::memory_buffer();
  line.clear();
  return line;
}

void write(const Request& request, spdlog::source_loc where, const fmt::memory_buffer& line) {
  platform::LogMessageAbout(platform::LogSubject{request.Host, {}}, where, spdlog::level::debug,
                            std::string_view(line.data(), line.size()));
}

}  // namespace

std::size_t FirstSecretArgument(CommandFlags flags, const Arguments& args) {
  if (flags & kSecretArguments) return 0;
  if (!(flags & kAuthOption)) return args.size();
  // Wherever the option is, the protocol version given or not, and whatever
  // follows it: a password misplaced is still a password.
  for (std::size_t option = 0; option < args.size(); ++option) {
    if (platform::ToLowerUtf8(*args[option]) == "auth") return option + 1;
  }
  return args.size();
}

void logRequest(const Request& request, CommandFlags flags) {
  if (!platform::LogEnabled(platform::LogLevel::Debug)) return;
  fmt::memory_buffer& line = lineBuffer();
  append(line, request.Host);
  append(line, " command ");
  appendPeerText(line, request.Name);
  append(line, " args [");
  appendArguments(line, flags, request.Args, "");
  line.push_back(']');
  write(request, spdlog::source_loc{__FILE__, __LINE__, ""}, line);
}

void logCommand(const Request& request, CommandFlags flags) {
  if (!platform::LogEnabled(platform::LogLevel::Debug)) return;
  fmt::memory_buffer& line = lineBuffer();
  append(line, request.Host);
  append(line, " \"");
  appendPeerText(line, request.Name);
  line.push_back('"');
  if (!request.Args.empty()) line.push_back(' ');
  appendArguments(line, flags, request.Args, "\"");
  write(request, spdlog::source_loc{__FILE__, __LINE__, ""}, line);
}

}  // namespace wsgate::redis
