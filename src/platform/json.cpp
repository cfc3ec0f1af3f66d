#include "platform/json.h"

#include <cstddef>
#include <cstdint>

namespace wsgate::platform::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at `at`, or 0 when the byte
// there does not begin one (overlong forms, surrogates and code points past
// U+10FFFF are not valid).
std::size_t ValidSequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const auto inRange = [&](std::size_t i, std::uint8_t low, std::uint8_t high) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  const std::uint8_t lead = byte(at);
  if (lead >= 0xC2 && lead <= 0xDF) return inRange(at + 1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
    return inRange(at + 1, low, high) && inRange(at + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
    return inRange(at + 1, low, high) && inRange(at + 2, 0x80, 0xBF) && inRange(at + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void AppendUnicodeEscape(std::string& out, std::uint16_t codeUnit) {
  const char escape[] = {'\\',
                         'u',
                         kHexDigits[(codeUnit >> 12) & 0xF],
                         kHexDigits[(codeUnit >> 8) & 0xF],
                         kHexDigits[(codeUnit >> 4) & 0xF],
                         kHexDigits[codeUnit & 0xF]};
  out.append(escape, sizeof escape);
}

bool IsEscapedAscii(std::uint8_t c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

void AppendAsciiEscape(std::string& out, std::uint8_t c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: AppendUnicodeEscape(out, c); break;
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t runStart = 0;  // bytes from here on are copied in one piece
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      if (IsEscapedAscii(c)) {
        out.append(text.data() + runStart, i - runStart);
        AppendAsciiEscape(out, c);
        runStart = i + 1;
      }
      ++i;
      continue;
    }
    const std::size_t length = ValidSequenceLength(text, i);
    if (length == 0) {
      out.append(text.data() + runStart, i - runStart);
      out += "\\ufffd";
      runStart = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (length == 3 && c == 0xE2 && static_cast<std::uint8_t>(text[i + 1]) == 0x80 &&
        (static_cast<std::uint8_t>(text[i + 2]) & 0xFE) == 0xA8) {
      out.append(text.data() + runStart, i - runStart);
      AppendUnicodeEscape(out, static_cast<std::uint16_t>(0x2028 | (text[i + 2] & 0x01)));
      runStart = i += 3;
      continue;
    }
    i += length;
  }
  out.append(text.data() + runStart, text.size() - runStart);
  out += '"';
}

void ObjectWriter::Member(std::string_view key, std::string_view value) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendString(out_, key);
  out_ += ':';
  AppendString(out_, value);
}

}  // namespace wsgate::platform::json
