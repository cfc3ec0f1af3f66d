#include "proxy/cluster/stream_reply.h"

#include "proxy/cluster/envelope.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <utility>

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

// [field, value]: one envelope, or a batch of them.
std::vector<std::optional<std::string_view>> envelopesOf(const redisReply* fields, std::size_t maxEnvelopeBytes) {
  if (fields->type != REDIS_REPLY_ARRAY || fields->elements != 2) return {std::nullopt};
  const auto name = textOf(fields->element[0]);
  const auto value = textOf(fields->element[1]);
  if (!value || value->size() > maxEnvelopeBytes) return {std::nullopt};
  if (name == kEnvelopeField) return {*value};
  const std::optional<std::vector<std::string_view>> batch =
      name == kBatchField ? DecodeWordViews(*value) : std::nullopt;
  if (!batch || batch->empty()) return {std::nullopt};
  return {batch->begin(), batch->end()};
}

// [id, [field, value, ...]]
std::optional<StreamEntry> entryOf(const redisReply* entry, std::size_t maxEnvelopeBytes) {
  if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) return std::nullopt;
  const auto idText = textOf(entry->element[0]);
  const std::optional<StreamId> id = idText ? ParseStreamId(*idText) : std::nullopt;
  if (!id) return std::nullopt;
  return StreamEntry{*id, envelopesOf(entry->element[1], maxEnvelopeBytes)};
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
    read.push_back(std::move(*entry));
  }
  return read;
}

// [name, [entry, ...]]: the index of the stream among `streams` and its entries.
std::optional<std::pair<std::size_t, std::vector<StreamEntry>>> streamEntriesOf(
    const redisReply* named, const std::vector<std::string>& streams, std::size_t maxEnvelopeBytes) {
  if (named->type != REDIS_REPLY_ARRAY || named->elements != 2) return std::nullopt;
  const std::optional<std::string_view> name = textOf(named->element[0]);
  if (!name) return std::nullopt;
  const auto stream = std::find(streams.begin(), streams.end(), *name);
  if (stream == streams.end()) return std::nullopt;
  std::optional<std::vector<StreamEntry>> entries = entriesOf(named->element[1], maxEnvelopeBytes);
  if (!entries) return std::nullopt;
  return std::pair{static_cast<std::size_t>(stream - streams.begin()), std::move(*entries)};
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

std::optional<std::vector<std::vector<StreamEntry>>> ParseStreamWait(const redisReply& reply,
                                                                     const std::vector<std::string>& streams,
                                                                     std::size_t maxEnvelopeBytes) {
  std::vector<std::vector<StreamEntry>> waited(streams.size());
  if (reply.type == REDIS_REPLY_NIL) return waited;
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements > streams.size()) return std::nullopt;
  for (std::size_t i = 0; i < reply.elements; ++i) {
    auto named = streamEntriesOf(reply.element[i], streams, maxEnvelopeBytes);
    if (!named || !waited[named->first].empty()) return std::nullopt;
    waited[named->first] = std::move(named->second);
  }
  return waited;
}

}  // namespace wsgate::proxy
