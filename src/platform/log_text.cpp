#include "platform/log_text.h"

#include "platform/utf8.h"

namespace {

// First code point after the C1 controls.
constexpr char32_t kFirstAfterC1 = 0xA0;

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
  // Pieces go out whole, as a plain string argument would.
  const fmt::formatter<fmt::string_view> piece;
  auto write = [&](std::string_view bytes) { ctx.advance_to(piece.format(bytes, ctx)); };
  auto writeEscaped = [&](unsigned char byte) {
    if (std::string_view escape = shortEscape(byte); !escape.empty()) return write(escape);
    constexpr char kDigits[] = "0123456789abcdef";
    const char hex[4] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
    write(std::string_view(hex, sizeof hex));
  };

  std::size_t budget = kLogTextLimit;
  std::size_t plainStart = 0;  // where the bytes not yet written begin; all need no escape
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    bool plain = isPlainAscii(byte);
    if (byte >= 0x80) {
      const char32_t codePoint = wsgate::platform::DecodeUtf8(text, at, length);
      plain = codePoint != wsgate::platform::kInvalidUtf8 && codePoint >= kFirstAfterC1;
    }
    std::size_t cost = plain ? length : 0;
    for (std::size_t k = 0; !plain && k < length; ++k) cost += escapedSize(static_cast<unsigned char>(text[at + k]));
    if (cost > budget) {
      write(text.substr(plainStart, at - plainStart));
      return fmt::format_to(ctx.out(), "...({} bytes)", text.size());
    }
    budget -= cost;
    if (!plain) {
      write(text.substr(plainStart, at - plainStart));
      for (std::size_t k = 0; k < length; ++k) writeEscaped(static_cast<unsigned char>(text[at + k]));
      plainStart = at + length;
    }
    at += length;
  }
  write(text.substr(plainStart));
  return ctx.out();
}
