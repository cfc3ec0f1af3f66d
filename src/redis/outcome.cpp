#include "redis/outcome.h"

#include "redis/channel_writer.h"

namespace wsgate::redis {

namespace {

const StatusReply kOk("OK");

}  // namespace

Outcome sharedReply(const ReplyWriter& reply) {
  // No allocation: an empty owner aliasing the reply.
  return {std::shared_ptr<const ReplyWriter>(std::shared_ptr<void>(), &reply), nullptr};
}

Outcome okReply() { return sharedReply(kOk); }

Outcome errorValueReply(const std::string& text) { return ownedReply(NewErrorReply(text)); }

Outcome streamOutcome(std::shared_ptr<MultiChannelWriter> stream) { return {stream, stream}; }

Outcome endWithoutReply() { return {nullptr, nullptr, true}; }

}  // namespace wsgate::redis
