#pragma once
// What a command answers, and the ways a handler makes it.
#include "redis/error.h"
#include "redis/reply.h"

#include <memory>
#include <string>
#include <utility>

namespace wsgate::redis {

class MultiChannelWriter;

// A reply; for a SUBSCRIBE, also the writers that stream the frames of its
// channels once the reply (their confirmations) has gone out.
struct Outcome {
  // None when the connection ends without one (endsConnection is then set).
  std::shared_ptr<const ReplyWriter> reply;
  std::shared_ptr<MultiChannelWriter> stream;
  // The connection closes once the reply has gone out (QUIT).
  bool endsConnection = false;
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
// The connection ends at once, answering nothing more.
Outcome endWithoutReply();

}  // namespace wsgate::redis
