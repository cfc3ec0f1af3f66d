#pragma once
// What a command answers, and the ways a handler makes it.
#include "redis/error.h"
#include "redis/reply.h"

#include <memory>
#include <string>
#include <utility>

namespace wsgate::redis {

class MultiChannelWriter;

// A reply, or a stream of subscription frames that runs until the
// connection ends.
struct Outcome {
  std::shared_ptr<const ReplyWriter> reply;
  std::shared_ptr<MultiChannelWriter> stream;
};

// A reply built for this answer alone.
template <class R>
Outcome ownedReply(R reply) {
  return {std::make_shared<const R>(std::move(reply)), nullptr};
}
// A reply that lives for the whole process, such as the shared error replies.
Outcome sharedReply(const ReplyWriter& reply);
Outcome okReply();
Outcome errorValueReply(const std::string& text);
Outcome streamOutcome(std::shared_ptr<MultiChannelWriter> stream);

}  // namespace wsgate::redis
