#include "platform/log_text.h"

#include "platform/utf8.h"

#include <algorithm>

namespace {

// First code point after the C1 controls.
constexpr char32_t kFirstAfterC1 = 0xA0;
// Unicode's own line and paragraph separators: viewers that honour them would
// show the rest of the text as a line of its own.
constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;

bool isPlainAscii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '\\'; }

// The two-character escape of a byte that has one, else empty.
std::string_view shortEscape(unsigned char byte) {
  switch (byte) {
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

std::size_t escapedSize(unsigned char byte) { return shortEscape(byte).empty() ? 4 : 2; }

}  // namespace

fmt::format_context::iterator fmt::formatter<wsgate::platform::LogText>::format(
    const wsgate::platform::LogText& logText, fmt::format_context& ctx) const {
  using wsgate::platform::kLogTextLimit;
  const std::string_view text = logText.text;
  auto out = ctx.out();
  // Runs that need no escape go out whole, as a plain string argument would.
  const fmt::formatter<fmt::string_view> run;
  auto writeRun = [&](std::size_t from, std::size_t to) {
    if (to == from) return;
    ctx.advance_to(out);
    out = run.format(text.substr(from, to - from), ctx);
  };
  auto writeEscaped = [&](unsigned char byte) {
    std::string_view escape = shortEscape(byte);
    constexpr char kDigits[] = "0123456789abcdef";
    const char hex[4] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
    if (escape.empty()) escape = std::string_view(hex, sizeof hex);
    for (char c : escape) *out++ = c;
  };

  std::size_t budget = kLogTextLimit;
  std::size_t runStart = 0;  // the bytes from here on are not written yet; none needs an escape
  std::size_t at = 0;
  while (at < text.size()) {
    // Mostly printable ASCII: skip over it within the budget.
    const std::size_t stretchStart = at;
    const std::size_t stretchEnd = at + std::min(budget, text.size() - at);
    while (at < stretchEnd && isPlainAscii(static_cast<unsigned char>(text[at]))) ++at;
    budget -= at - stretchStart;
    if (at == text.size()) break;

    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    bool plain = isPlainAscii(byte);
    if (byte >= 0x80) {
      const char32_t codePoint = wsgate::platform::DecodeUtf8(text, at, length);
      plain = codePoint != wsgate::platform::kInvalidUtf8 && codePoint >= kFirstAfterC1 &&
              codePoint != kLineSeparator && codePoint != kParagraphSeparator;
    }
    std::size_t cost = plain ? length : 0;
    for (std::size_t k = 0; !plain && k < length; ++k) cost += escapedSize(static_cast<unsigned char>(text[at + k]));
    if (cost > budget) {
      writeRun(runStart, at);
      return fmt::format_to(out, "...({} bytes)", logText.size);
    }
    budget -= cost;
    if (!plain) {
      writeRun(runStart, at);
      for (std::size_t k = 0; k < length; ++k) writeEscaped(static_cast<unsigned char>(text[at + k]));
      runStart = at + length;
    }
    at += length;
  }
  writeRun(runStart, at);
  return out;
}
