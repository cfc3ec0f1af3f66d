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

// [0] for a stream that does not exist, else [1, added, length, last id, entries].
std::optional<StreamRead> readOf(const redisReply* row, std::size_t maxEnvelopeBytes) {
  if (row->type != REDIS_REPLY_ARRAY || row->elements == 0) return std::nullopt;
  const auto exists = countOf(row->element[0]);
  if (exists == 0u && row->elements == 1) return StreamRead{};
  if (exists != 1u || row->elements != 5) return std::nullopt;
  const auto added = countOf(row->element[1]);
  const auto length = countOf(row->element[2]);
  const auto lastText = textOf(row->element[3]);
  const std::optional<StreamId> last = lastText ? ParseStreamId(*lastText) : std::nullopt;
  const redisReply* entries = row->element[4];
  if (!added || !length || !last || entries->type != REDIS_REPLY_ARRAY) return std::nullopt;
  StreamRead read{{true, *added, *length, *last}, {}};
  read.entries.reserve(entries->elements);
  for (std::size_t i = 0; i < entries->elements; ++i) {
    std::optional<StreamEntry> entry = entryOf(entries->element[i], maxEnvelopeBytes);
    if (!entry) return std::nullopt;
    read.entries.push_back(*entry);
  }
  return read;
}

}  // namespace

std::optional<std::vector<StreamRead>> ParseStreamReads(const redisReply& reply, std::size_t streams,
                                                        std::size_t maxEnvelopeBytes) {
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != streams) return std::nullopt;
  std::vector<StreamRead> reads;
  reads.reserve(streams);
  for (std::size_t i = 0; i < streams; ++i) {
    std::optional<StreamRead> read = readOf(reply.element[i], maxEnvelopeBytes);
    if (!read) return std::nullopt;
    reads.push_back(std::move(*read));
  }
  return reads;
}

}  // namespace wsgate::proxy
