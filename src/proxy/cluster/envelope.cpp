/*
 * Turns an act into one byte string and back. The encoder writes a text header line, then target
 * and message unescaped; the decoder reads the header word by word and cuts the body at the target
 * length given there, so blanks and line ends in either part do no harm.
 */
#include "proxy/cluster/envelope.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

namespace wsgate::proxy {

namespace {

// Changes whenever the encoding does, so that nodes of different versions
// ignore each other instead of misreading.
constexpr std::string_view kVersion = "wsg1";

// Searched in both directions. A kind without a row would be encoded with an empty name, which the
// decoder rejects.
constexpr std::array<std::pair<EnvelopeKind, std::string_view>, 5> kKindNames{{
    {EnvelopeKind::Set, "set"},
    {EnvelopeKind::Del, "del"},
    {EnvelopeKind::Publish, "publish"},
    {EnvelopeKind::Event, "event"},
    {EnvelopeKind::Registered, "registered"},
}};

std::string_view kindName(EnvelopeKind kind) {
  for (const auto& [known, name] : kKindNames) {
    if (known == kind) return name;
  }
  return {};
}

std::optional<EnvelopeKind> kindNamed(std::string_view name) {
  for (const auto& [kind, known] : kKindNames) {
    if (known == name) return kind;
  }
  return std::nullopt;
}

// The next blank-separated word of `text`, taken off its front.
std::string_view nextWord(std::string_view& text) {
  const std::size_t blank = text.find(' ');
  const std::string_view word = text.substr(0, blank);
  // Drops the blank as well: "set n1 3" gives "set" and leaves "n1 3". The last word empties the
  // text.
  text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
  return word;
}

}  // namespace

std::string EncodeEnvelope(EnvelopeKind kind, std::string_view node, std::string_view target,
                           std::string_view message) {
  // A Set from node n1 to "abc" with message "hi" becomes "wsg1 set n1 3", a line end and "abchi".
  std::string payload = fmt::format("{} {} {} {}\n", kVersion, kindName(kind), node, target.size());
  payload.reserve(payload.size() + target.size() + message.size());
  payload += target;
  payload += message;
  return payload;
}

std::optional<Envelope> DecodeEnvelope(std::string_view payload) {
  const std::size_t lineEnd = payload.find('\n');
  if (lineEnd == std::string_view::npos) return std::nullopt;
  std::string_view header = payload.substr(0, lineEnd);
  const std::string_view body = payload.substr(lineEnd + 1);
  if (nextWord(header) != kVersion) return std::nullopt;
  const auto kind = kindNamed(nextWord(header));
  const std::string_view node = nextWord(header);
  if (!kind || node.empty()) return std::nullopt;
  std::size_t targetSize = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), targetSize);
  // The rest of the header must be one number that fits, so "3x" fails. The length may not pass
  // the body: for "abchi", 3 gives "abc" and "hi", 5 leaves an empty message and 6 is refused.
  if (ec != std::errc() || end != header.data() + header.size() || header.empty() || targetSize > body.size())
    return std::nullopt;
  return Envelope{*kind, std::string(node), std::string(body.substr(0, targetSize)),
                  std::string(body.substr(targetSize))};
}

std::string ClusterChannel(std::string_view clusterName) { return fmt::format("{}:cluster", clusterName); }

std::string ClusterNodesKey(std::string_view clusterName) { return fmt::format("{}:nodes", clusterName); }

std::string NodeCountKey(std::string_view clusterName, std::string_view node) {
  return fmt::format("{}:node:{}", clusterName, node);
}

}  // namespace wsgate::proxy
