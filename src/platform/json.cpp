/*
 * Writes text as JSON strings in one pass that copies unescaped stretches whole and replaces the
 * bytes between them. The pass is a template over its output, so the same code either appends to a
 * string or merely counts, and StringSize cannot drift from AppendString. ObjectWriter builds an
 * object from such strings.
 */
#include "platform/json.h"

#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>

namespace wsgate::platform::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Counts what it is given instead of keeping it: the escaping below runs
// once over a text to size its output, then again to write it.
struct ByteCounter {
  std::size_t size = 0;
  void append(const char*, std::size_t count) { size += count; }
  ByteCounter& operator+=(char) {
    ++size;
    return *this;
  }
  ByteCounter& operator+=(std::string_view text) {
    size += text.size();
    return *this;
  }
};

template <typename Out>
void AppendUnicodeEscape(Out& out, std::uint16_t codeUnit) {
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

template <typename Out>
void AppendAsciiEscape(Out& out, std::uint8_t c) {
  using namespace std::string_view_literals;
  switch (c) {
    case '"': out += "\\\""sv; break;
    case '\\': out += "\\\\"sv; break;
    case '\n': out += "\\n"sv; break;
    case '\r': out += "\\r"sv; break;
    case '\t': out += "\\t"sv; break;
    default: AppendUnicodeEscape(out, c); break;
  }
}

template <typename Out>
void WriteString(Out& out, std::string_view text) {
  out += '"';
  std::size_t runStart = 0;  // bytes from here on are copied in one piece
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      if (IsEscapedAscii(c)) {
        // Flushes the run before the escaped byte; the next run begins just after it.
        out.append(text.data() + runStart, i - runStart);
        AppendAsciiEscape(out, c);
        runStart = i + 1;
      }
      ++i;
      continue;
    }
    std::size_t length = 0;
    const char32_t codePoint = DecodeUtf8(text, i, length);
    if (codePoint == kInvalidUtf8) {
      out.append(text.data() + runStart, i - runStart);
      out += std::string_view("\\ufffd");
      // Steps over one byte only, so decoding resumes at the very next byte and valid text after a
      // bad byte is kept.
      runStart = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (codePoint == 0x2028 || codePoint == 0x2029) {
      out.append(text.data() + runStart, i - runStart);
      AppendUnicodeEscape(out, static_cast<std::uint16_t>(codePoint));
      // Moves i past the whole sequence first, then starts the run there.
      runStart = i += length;
      continue;
    }
    i += length;
  }
  // The last run, which is the entire text when nothing was escaped.
  out.append(text.data() + runStart, text.size() - runStart);
  out += '"';
}

}  // namespace

void AppendString(std::string& out, std::string_view text) { WriteString(out, text); }

std::size_t StringSize(std::string_view text) {
  ByteCounter counter;
  WriteString(counter, text);
  return counter.size;
}

void ObjectWriter::Member(std::string_view key, std::string_view value) {
  // The comma goes before each member but the first, so Finish has none to remove.
  if (!first_) out_ += ',';
  first_ = false;
  AppendString(out_, key);
  out_ += ':';
  AppendString(out_, value);
}

}  // namespace wsgate::platform::json
