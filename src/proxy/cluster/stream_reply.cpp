#include "proxy/cluster/stream_reply.h"

#include <hiredis/hiredis.h>

namespace wsgate::proxy {

namespace {

// What XINFO STREAM answers for a key that does not exist.
constexpr std::string_view kNoSuchKey = "ERR no such key";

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

// XINFO STREAM's fields as name, value pairs; the error of a key that does
// not exist for a stream not made yet.
std::optional<StreamLook> lookOf(const redisReply* info) {
  if (info->type == REDIS_REPLY_ERROR) {
    if (std::string_view(info->str, info->len) == kNoSuchKey) return StreamLook{};
    return std::nullopt;
  }
  if (info->type != REDIS_REPLY_ARRAY || info->elements % 2 != 0) return std::nullopt;
  std::optional<std::uint64_t> added;
  std::optional<std::uint64_t> length;
  std::optional<StreamId> last;
  for (std::size_t i = 0; i < info->elements; i += 2) {
    const std::optional<std::string_view> name = textOf(info->element[i]);
    const redisReply* value = info->element[i + 1];
    if (name == "entries-added") {
      added = countOf(value);
    } else if (name == "length") {
      length = countOf(value);
    } else if (name == "last-generated-id") {
      const auto text = textOf(value);
      last = text ? ParseStreamId(*text) : std::nullopt;
    }
  }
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
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2 * streams) return std::nullopt;
  std::vector<StreamRead> reads;
  reads.reserve(streams);
  for (std::size_t i = 0; i < streams; ++i) {
    std::optional<StreamLook> look = lookOf(reply.element[i]);
    std::optional<std::vector<StreamEntry>> entries = entriesOf(reply.element[streams + i], maxEnvelopeBytes);
    if (!look || !entries) return std::nullopt;
    reads.push_back({*look, std::move(*entries)});
  }
  return reads;
}

}  // namespace wsgate::proxy
