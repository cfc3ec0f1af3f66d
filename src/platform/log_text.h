#pragma once
// Text that came from a peer, as a log line shows it: it can neither end the
// line nor make it look like another one, and it is kept short.
#include <fmt/format.h>

#include <cstddef>
#include <string_view>

namespace wsgate::platform {

// The most a log line shows of one text from a peer: a 10 KB push logged
// whole, twice per command, made the log outgrow the traffic.
inline constexpr std::size_t kLogTextLimit = 4096;
// The most of a text LogText reads: the limit, and a character that passes it.
inline constexpr std::size_t kLogTextBeginning = kLogTextLimit + 4;

// Formats as `text` with these escaped: backslash as "\\"; line feed, carriage
// return and tab as "\n", "\r", "\t"; every other control byte (C0, DEL, and
// the two bytes of a C1 control), the three bytes of U+2028 and U+2029 (the
// line and paragraph separators), and every byte that is not part of valid
// UTF-8, as "\xNN" in lower-case hexadecimal. Valid UTF-8 stays as it is, so
// each escape stands for exactly the bytes it replaced. When the escaped form
// is longer than kLogTextLimit, only its beginning is written, up to the limit
// and never part of a character or an escape, followed by "...(N bytes)" with
// the whole text's size.
struct LogText {
  explicit LogText(std::string_view peerText) : text(peerText), size(peerText.size()) {}
  // A text of `wholeSize` bytes given by its beginning: its first
  // kLogTextBeginning bytes or more, or all of it.
  LogText(std::string_view beginning, std::size_t wholeSize) : text(beginning), size(wholeSize) {}
  std::string_view text;
  std::size_t size;
};

}  // namespace wsgate::platform

template <>
struct fmt::formatter<wsgate::platform::LogText> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  // Writes straight into the line being formatted; no copy of the text is made.
  fmt::format_context::iterator format(const wsgate::platform::LogText& logText, fmt::format_context& ctx) const;
};
