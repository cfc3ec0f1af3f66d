#include "proxy/cluster/stream_reply.h"

#include <hiredis/hiredis.h>

namespace wsgate::proxy {

namespace {

std::optional<std::string_view> textOf(const redisReply* reply) {
  if (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS) return std::nullopt;
  return std::string_view(reply->str, reply->len);
}

std::optional<std::uint64_t> countOf(const redisReply* reply) {
  if (reply->type != REDIS_REPLY_INTEGER || reply->integer < 0) return std::nullopt;
  return static_cast<std::uint64_t>(reply->integer);
}

std::optional<std::string_view> envelopeOf(const redisReply* fields, std::size_t maxEnvelopeBytes) {
  if (fields->type != REDIS_REPLY_ARRAY || fields->elements != 2) return std::nullopt;
  const auto name = textOf(fields->element[0]);
  const auto value = textOf(fields->element[1]);
  if (name != kEnvelopeField || !value || value->size() > maxEnvelopeBytes) return std::nullopt;
  return value;
}

// [id, [field, value, ...]]
std::optional<StreamEntry> entryOf(const redisReply* entry, std::size_t maxEnvelopeBytes) {
  if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) return std::nullopt;
  const auto idText = textOf(entry->element[0]);
  const std::optional<StreamId> id = idText ? ParseStreamId(*idText) : std::nullopt;
  if (!id) return std::nullopt;
  return StreamEntry{*id, envelopeOf(entry->element[1], maxEnvelopeBytes)};
}

// [0] for a stream that does not exist, else [1, added, length, last id].
std::optional<StreamLook> lookOf(const redisReply* row) {
  if (row->type != REDIS_REPLY_ARRAY || row->elements == 0) return std::nullopt;
  const auto exists = countOf(row->element[0]);
  if (exists == 0u && row->elements == 1) return StreamLook{};
  if (exists != 1u || row->elements != 4) return std::nullopt;
  const auto added = countOf(row->element[1]);
  const auto length = countOf(row->element[2]);
  const auto lastText = textOf(row->element[3]);
  const std::optional<StreamId> last = lastText ? ParseStreamId(*lastText) : std::nullopt;
  if (!added || !length || !last) return std::nullopt;
  return StreamLook{true, *added, *length, *last};
}

std::optional<std::vector<StreamEntry>> entriesOf(const redisReply* entries, std::size_t maxEnvelopeBytes) {
  if (entries->type != REDIS_REPLY_ARRAY) return std::nullopt;
  std::vector<StreamEntry> read;
  read.reserve(entries->elements);
  for (std::size_t i = 0; i < entries->elements; ++i) {
    std::optional<StreamEntry> entry = entryOf(entries->element[i], maxEnvelopeBytes);
    if (!entry) return std::nullopt;
    read.push_back(*entry);
  }
  return read;
}

}  // namespace

std::optional<std::vector<StreamRead>> ParseStreamReads(const redisReply& reply, std::size_t streams,
                                                        std::size_t maxEnvelopeBytes) {
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != streams + 1) return std::nullopt;
  const redisReply* looks = reply.element[0];
  if (looks->type != REDIS_REPLY_ARRAY || looks->elements != streams) return std::nullopt;
  std::vector<StreamRead> reads;
  reads.reserve(streams);
  for (std::size_t i = 0; i < streams; ++i) {
    std::optional<StreamLook> look = lookOf(looks->element[i]);
    std::optional<std::vector<StreamEntry>> entries = entriesOf(reply.element[i + 1], maxEnvelopeBytes);
    if (!look || !entries) return std::nullopt;
    reads.push_back({*look, std::move(*entries)});
  }
  return reads;
}

}  // namespace wsgate::proxy
