#include "proxy/cluster/stream_cursor.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace wsgate::proxy {

namespace {

std::optional<std::uint64_t> numberOf(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string StreamId::Text() const { return fmt::format("{}-{}", ms, seq); }

std::optional<StreamId> ParseStreamId(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto ms = numberOf(text.substr(0, dash));
  const auto seq = numberOf(text.substr(dash + 1));
  if (!ms || !seq) return std::nullopt;
  return StreamId{*ms, *seq};
}

StreamCursor::Verdict StreamCursor::Look(const StreamLook& look) {
  if (!placed_) {
    placed_ = true;
    last_ = look.exists ? look.lastGenerated : StreamId{};
    position_ = look.exists ? look.added : 0;
    return {};
  }
  const bool gone = !look.exists && last_ != StreamId{};
  const bool younger = look.exists && (look.lastGenerated < last_ || look.added < position_);
  if (gone || younger) {
    last_ = {};
    position_ = 0;
    return {.restarted = true};
  }
  Verdict verdict{.useEntries = true};
  // Trimming takes the oldest entries, so those the stream no longer holds
  // are the first `added - length`.
  const std::uint64_t trimmed = look.added - std::min(look.added, look.length);
  if (trimmed > position_) {
    verdict.missed = trimmed - position_;
    position_ = trimmed;
  }
  return verdict;
}

void StreamCursor::Passed(StreamId id) {
  last_ = id;
  ++position_;
}

}  // namespace wsgate::proxy
