// Out-of-line helpers of the command table templates.
#include "redis/channel_writer.h"
#include "redis/command_table.h"
#include "platform/log_text.h"
#include "platform/logger.h"

#include <boost/core/demangle.hpp>

namespace wsgate::redis {

namespace {

// Shared replies need no allocation: an empty owner aliasing a static.
std::shared_ptr<const ReplyWriter> borrow(const ReplyWriter& reply) {
  // The pointer keeps nothing alive and frees nothing, so `reply` must outlive each copy of it.
  return std::shared_ptr<const ReplyWriter>(std::shared_ptr<void>(), &reply);
}

const StatusReply kOk("OK");

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, as an empty match would be found without end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Outcome sharedReply(const ReplyWriter& reply) { return {borrow(reply), nullptr, {}}; }

Outcome okReply() { return sharedReply(kOk); }

// Allocates a reply for each call because the text varies; the outcome owns it, unlike a shared
// reply.
Outcome errorValueReply(const std::string& text) {
  return {std::make_shared<const ErrorReply>(NewErrorReply(text)), nullptr, {}};
}

Outcome streamOutcome(std::shared_ptr<MultiChannelWriter> stream, const Request& request) {
  // Each writer gets the request before the stream is moved into the outcome.
  for (const auto& writer : stream->ChannelWriters) writer->SetClientRequest(request);
  return {nullptr, std::move(stream), {}};
}

Outcome singleStreamOutcome(std::shared_ptr<ChannelWriter> writer, const Request& request) {
  // One writer runs as a SUBSCRIBE of one channel would; it still needs the
  // connection's end signal.
  auto stream = std::make_shared<MultiChannelWriter>();
  stream->ChannelWriters.push_back(std::move(writer));
  return streamOutcome(std::move(stream), request);
}

void logCheckerFailure(const ErrorReply& reply) { WSGATE_LOG("error at checker and response {}", reply.Error()); }

void logCommand(const Request& request) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{} \"{}\"", request.Host, platform::LogText(request.Name));
  for (const auto& arg : request.Args) fmt::format_to(std::back_inserter(line), " \"{}\"", platform::LogText(*arg));
  WSGATE_LOG("{}", std::string_view(line.data(), line.size()));
}

// Built on first use, so it does not depend on the order of static initialization.
const platform::Bytes& emptyArgument() {
  static const platform::Bytes empty = platform::MakeBytes({});
  return empty;
}

// The long string type goes first: stripping std::__cxx11:: earlier would leave its pattern
// nothing to match. The second pass shortens the rest, as std::__cxx11::list<int> to
// std::list<int>.
std::string readableTypeName(const char* mangled) {
  std::string name = boost::core::demangle(mangled);
  replaceAll(name, "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string");
  replaceAll(name, "std::__cxx11::", "std::");
  return name;
}

}  // namespace wsgate::redis
