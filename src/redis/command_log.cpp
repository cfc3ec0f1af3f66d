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

// The arguments separated by single spaces, each between `quote`s.
void appendArguments(fmt::memory_buffer& line, CommandFlags flags, const Arguments& args, std::string_view quote) {
  const std::size_t firstSecret = FirstSecretArgument(flags, args);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line.push_back(' ');
    const std::string_view text = i >= firstSecret ? kMasked : std::string_view(*args[i]);
    fmt::format_to(std::back_inserter(line), "{}{}{}", quote, platform::LogText(text), quote);
  }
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
  fmt::memory_buffer args;
  appendArguments(args, flags, request.Args, "");
  WSGATE_LOG_PEER(Debug, request.Host, "{} command {} args [{}]", request.Host, platform::LogText(request.Name),
                  std::string_view(args.data(), args.size()));
}

void logCommand(const Request& request, CommandFlags flags) {
  if (!platform::LogEnabled(platform::LogLevel::Debug)) return;
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{} \"{}\"", request.Host, platform::LogText(request.Name));
  if (!request.Args.empty()) line.push_back(' ');
  appendArguments(line, flags, request.Args, "\"");
  WSGATE_LOG_PEER(Debug, request.Host, "{}", std::string_view(line.data(), line.size()));
}

}  // namespace wsgate::redis
