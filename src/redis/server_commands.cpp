#include "redis/server_commands.h"

#include "redis/password_gate.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace wsgate::redis {

namespace {

const StatusReply kPong("PONG");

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

// The answer to PING on a RESP2 subscriber: "pong" and the message, an
// empty bulk string when there is none (never the null that the list
// encoder makes of an empty value).
class SubscriberPongReply final : public ReplyWriter {
 public:
  explicit SubscriberPongReply(std::string_view message)
      : bytes_(fmt::format("*2\r\n$4\r\npong\r\n${}\r\n{}\r\n", message.size(), message)) {}
  WriteResult WriteTo(Sink& w) const override { return w.Write(bytes_); }

 private:
  std::string bytes_;
};

// PING [message]: PONG, or the message. A RESP2 subscriber gets the pair
// that it can tell from its messages; under RESP3 replies are no pushes, so
// a subscriber gets the plain answer, as from redis-server.
Call ping(const Arguments& args, Client& client) {
  if (client.Subscribed.Active() && client.Proto == Protocol::Resp2) {
    return ownedReply(SubscriberPongReply(args.empty() ? std::string_view() : std::string_view(*args[0])));
  }
  if (args.empty()) return readyCall(sharedReply(kPong));
  return readyCall(ownedReply(BulkStringReply(args[0])));
}

Call quit(const Arguments&, Client&) {
  Outcome outcome = okReply();
  outcome.endsConnection = true;
  return outcome;
}

Call unsubscribe(const Arguments& args, Client& client) {
  const std::vector<std::string> names = args.empty() ? client.Subscribed.ChannelNames() : textsFrom(args, 0);
  std::vector<ValueList> frames;
  frames.reserve(names.size() + 1);
  // With nothing to unsubscribe, one confirmation without a channel.
  if (names.empty()) frames.push_back({std::string("unsubscribe"), std::monostate(), std::int64_t{0}});
  for (const std::string& name : names) {
    // The table is set once anything was subscribed.
    if (client.Table) client.Subscribed.Remove(name, *client.Table);
    frames.push_back({std::string("unsubscribe"), name, client.Subscribed.ChannelCount()});
  }
  return ownedReply(FramesReply(std::move(frames)));
}

}  // namespace

CommandTable serverCommands(const PasswordGate& gate) {
  return {
      {"auth", 0, 2, [&gate](const Arguments& args, Client& client) { return gate.Auth(args, client); },
       kAllowedBeforeAuth | kSecretArguments},
      {"ping", 0, 1, ping, kAllowedWhileSubscribed},
      {"quit", 0, kNoArgLimit, quit, kAllowedBeforeAuth | kAllowedWhileSubscribed},
      {"unsubscribe", 0, kNoArgLimit, unsubscribe, kAllowedWhileSubscribed},
  };
}

}  // namespace wsgate::redis
