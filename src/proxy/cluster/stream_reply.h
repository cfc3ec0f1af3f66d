#pragma once
// What one read of the cluster's streams answers (the EXEC of XINFO STREAM
// for every stream, then XRANGE past the position for every stream), taken apart: for each
// stream, how Redis described it and the entries past this node's
// position. An entry holds one envelope under the field "e"; any other
// shape, or an envelope past the size bound, is an entry no node wrote.
// Pure; the views point into the reply.
#include "proxy/cluster/stream_cursor.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

struct redisReply;

namespace wsgate::proxy {

// The one field of an entry.
inline constexpr std::string_view kEnvelopeField = "e";

struct StreamEntry {
  StreamId id;
  std::optional<std::string_view> envelope;  // none: not an entry a node writes
};

struct StreamRead {
  StreamLook look;
  std::vector<StreamEntry> entries;
};

// One read per stream asked, in order; none when the reply is not of that shape.
std::optional<std::vector<StreamRead>> ParseStreamReads(const redisReply& reply, std::size_t streams,
                                                        std::size_t maxEnvelopeBytes);

}  // namespace wsgate::proxy
