#pragma once
// What the reads of the cluster's streams answer, taken apart: the EXEC of
// XINFO STREAM for every stream then XRANGE past the position for every
// stream (for each stream, how Redis described it and the entries past
// this node's position), and the XREAD that waits for new entries (the
// entries of each stream that has some). An entry holds one field: "e",
// one envelope, or "b", several as words (EncodeWords), in the order sent.
// Any other shape, a batch whose words do not decode, or a value past the
// size bound is a part no node wrote. Pure; the views point into the reply.
#include "proxy/cluster/stream_cursor.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;

namespace wsgate::proxy {

// The field of an entry of one envelope, and of an entry of several.
inline constexpr std::string_view kEnvelopeField = "e";
inline constexpr std::string_view kBatchField = "b";

struct StreamEntry {
  StreamId id;
  // In the order written; none for a part no node wrote. An entry of
  // another shape is one such part.
  std::vector<std::optional<std::string_view>> envelopes;
};

struct StreamRead {
  StreamLook look;
  std::vector<StreamEntry> entries;
};

// One read per stream asked, in order; none when the reply is not of that shape.
std::optional<std::vector<StreamRead>> ParseStreamReads(const redisReply& reply, std::size_t streams,
                                                        std::size_t maxEnvelopeBytes);

// The entries of each of `streams`, in their order, from what XREAD
// answers (nothing when it timed out); none when the reply is not of that
// shape or names another stream.
std::optional<std::vector<std::vector<StreamEntry>>> ParseStreamWait(const redisReply& reply,
                                                                     const std::vector<std::string>& streams,
                                                                     std::size_t maxEnvelopeBytes);

}  // namespace wsgate::proxy
