#include "redis/server_commands.h"

#include "platform/log_text.h"
#include "redis/error_replies.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace wsgate::redis {

namespace {

// Frames one after the other: UNSUBSCRIBE confirms each channel in a frame of its own.
class FramesReply final : public ReplyWriter {
 public:
  explicit FramesReply(std::vector<ValueList> frames) : frames_(std::move(frames)) {}
  WriteResult WriteTo(Sink& w) const override {
    WriteResult total;
    for (const ValueList& frame : frames_) {
      WriteResult written = writeMultiBytes(&frame, w, Aggregate::Push);
      total.written += written.written;
      if (written.error) {
        total.error = std::move(written.error);
        break;
      }
    }
    return total;
  }

 private:
  std::vector<ValueList> frames_;
};

// The answer to PING on a subscribed connection: "pong" and the message,
// an empty bulk string when there is none (never the null that the list
// encoder makes of an empty value).
class PongReply final : public ReplyWriter {
 public:
  explicit PongReply(std::string_view message)
      : bytes_(fmt::format("*2\r\n$4\r\npong\r\n${}\r\n{}\r\n", message.size(), message)) {}
  WriteResult WriteTo(Sink& w) const override { return w.Write(bytes_); }

 private:
  std::string bytes_;
};

Outcome unsubscribe(const Arguments& args, Client& client) {
  const std::vector<std::string> names = args.empty() ? client.Subscribed.ChannelNames() : textsFrom(args, 0);
  std::vector<ValueList> frames;
  frames.reserve(names.size() + 1);
  // With nothing to unsubscribe, one confirmation without a channel.
  if (names.empty()) frames.push_back({std::string("unsubscribe"), std::monostate(), std::int64_t{0}});
  for (const std::string& name : names) {
    // Handler is set once anything was subscribed.
    if (client.Handler) client.Subscribed.Remove(name, *client.Handler);
    frames.push_back({std::string("unsubscribe"), name, client.Subscribed.ChannelCount()});
  }
  return ownedReply(FramesReply(std::move(frames)));
}

Outcome ping(const Arguments& args) {
  if (args.size() > 1) return sharedReply(ErrWrongArgsNumber);
  return ownedReply(PongReply(args.empty() ? std::string_view() : std::string_view(*args[0])));
}

Outcome refusedWhileSubscribed(const std::string& name) {
  return ownedReply(ErrorReply(
      "ERR", fmt::format("Can't execute '{}': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are "
                         "allowed in this context",
                         platform::LogText(name))));
}

}  // namespace

std::optional<Outcome> serverCommand(const Request& request, Client& client) {
  if (request.Name == "quit") {
    Outcome outcome = okReply();
    outcome.endsConnection = true;
    return outcome;
  }
  if (request.Name == "unsubscribe") return unsubscribe(request.Args, client);
  if (!client.Subscribed.Active()) return std::nullopt;
  if (request.Name == "ping") return ping(request.Args);
  // More channels come from the handler's own SUBSCRIBE.
  if (request.Name == "subscribe") return std::nullopt;
  return refusedWhileSubscribed(request.Name);
}

}  // namespace wsgate::redis
