/*
 * Turns what nodes send each other into text and back, and builds the Redis names they share. An
 * envelope is one header line of blank-separated words, then the target and the message as raw
 * bytes; the header gives the target's size, so both may hold blanks, newlines or zero bytes. Word
 * lists use the same idea, a size before each word. Decoding is strict: input that does not fit
 * gives nullopt, never a partial result. No state is kept between calls.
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

// Both directions of the mapping read this table, so a new kind needs a row here, with a name that
// is unique and has no blank.
constexpr std::array<std::pair<EnvelopeKind, std::string_view>, 12> kKindNames{{
    {EnvelopeKind::Set, "set"},
    {EnvelopeKind::Del, "del"},
    {EnvelopeKind::Publish, "publish"},
    {EnvelopeKind::Event, "event"},
    {EnvelopeKind::Registered, "registered"},
    {EnvelopeKind::Departed, "departed"},
    {EnvelopeKind::Hello, "hello"},
    {EnvelopeKind::Roster, "roster"},
    {EnvelopeKind::GroupAdd, "group-add"},
    {EnvelopeKind::GroupRemove, "group-remove"},
    {EnvelopeKind::GroupSet, "group-set"},
    {EnvelopeKind::GroupDel, "group-del"},
}};

std::string_view kindName(EnvelopeKind kind) {
  for (const auto& [known, name] : kKindNames) {
    if (known == kind) return name;
  }
  // A kind without a row leaves an empty word in the header, which DecodeEnvelope then refuses.
  return {};
}

std::optional<EnvelopeKind> kindNamed(std::string_view name) {
  for (const auto& [kind, known] : kKindNames) {
    if (known == name) return kind;
  }
  return std::nullopt;
}

// A length in decimal digits, all of `text`, as EncodeEnvelope writes it:
// no sign, no leading zero.
std::optional<std::size_t> lengthOf(std::string_view text) {
  // "0" passes but "03" does not, so each length has one spelling.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // Digits followed by anything else, as in "3x", and values too large for size_t fail here.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return length;
}

// The next blank-separated word of `text`, taken off its front.
std::string_view nextWord(std::string_view& text) {
  const std::size_t blank = text.find(' ');
  const std::string_view word = text.substr(0, blank);
  // Without a blank the whole text goes; npos + 1 would wrap to 0 and take nothing off.
  text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
  return word;
}

}  // namespace

// Del from node n1 with target "abc" and message "hi" gives "wsg1 del n1 3", a newline, then
// "abchi". The node must hold no blank or newline, as those end its word or the header.
std::string EncodeEnvelope(EnvelopeKind kind, std::string_view node, std::string_view target,
                           std::string_view message) {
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
  // Three words are off the header by now, so a surplus fourth field makes the length unreadable
  // and the envelope is refused.
  const std::optional<std::size_t> targetSize = lengthOf(header);
  // Checked before the cut: substr would shorten a target that is too long without notice, and
  // throw for the message.
  if (!targetSize || *targetSize > body.size()) return std::nullopt;
  return Envelope{*kind, std::string(node), std::string(body.substr(0, *targetSize)),
                  std::string(body.substr(*targetSize))};
}

std::string EncodeWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) AppendWord(text, word);
  return text;
}

void AppendWord(std::string& text, std::string_view word) {
  text += std::to_string(word.size());
  text += '\n';
  text += word;
}

std::optional<std::vector<std::string>> DecodeWords(std::string_view text) {
  std::optional<std::vector<std::string_view>> views = DecodeWordViews(text);
  if (!views) return std::nullopt;
  return std::vector<std::string>(views->begin(), views->end());
}

// The views point into `text`, which must outlive them. "2", newline, "ab0", newline gives "ab"
// and an empty word; empty text gives an empty list, not a failure.
std::optional<std::vector<std::string_view>> DecodeWordViews(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t lineEnd = text.find('\n');
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const std::optional<std::size_t> size = lengthOf(text.substr(0, lineEnd));
    text.remove_prefix(lineEnd + 1);
    if (!size || *size > text.size()) return std::nullopt;
    words.push_back(text.substr(0, *size));
    text.remove_prefix(*size);
  }
  return words;
}

std::string AllNodesStream(std::string_view clusterName) { return fmt::format("{}:stream:all", clusterName); }

std::string NodeStream(std::string_view clusterName, std::string_view node) {
  return fmt::format("{}:stream:{}", clusterName, node);
}

std::string ClusterNodesKey(std::string_view clusterName) { return fmt::format("{}:nodes", clusterName); }

std::string NodeCountKey(std::string_view clusterName, std::string_view node) {
  return fmt::format("{}:node:{}", clusterName, node);
}

std::string NodeGroupsKey(std::string_view clusterName, std::string_view node) {
  return fmt::format("{}:groups:{}", clusterName, node);
}

}  // namespace wsgate::proxy
