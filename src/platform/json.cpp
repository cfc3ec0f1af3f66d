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
std::size_t AppendUnicodeEscape(Out& out, std::uint16_t codeUnit) {
  const char escape[] = {'\\',
                         'u',
                         kHexDigits[(codeUnit >> 12) & 0xF],
                         kHexDigits[(codeUnit >> 8) & 0xF],
                         kHexDigits[(codeUnit >> 4) & 0xF],
                         kHexDigits[codeUnit & 0xF]};
  out.append(escape, sizeof escape);
  return sizeof escape;
}

bool IsEscapedAscii(std::uint8_t c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

template <typename Out>
std::size_t AppendAsciiEscape(Out& out, std::uint8_t c) {
  using namespace std::string_view_literals;
  std::string_view shortEscape;
  switch (c) {
    case '"': shortEscape = "\\\""sv; break;
    case '\\': shortEscape = "\\\\"sv; break;
    case '\n': shortEscape = "\\n"sv; break;
    case '\r': shortEscape = "\\r"sv; break;
    case '\t': shortEscape = "\\t"sv; break;
    default: return AppendUnicodeEscape(out, c);
  }
  out += shortEscape;
  return shortEscape.size();
}

// Escapes `text` from byte `from` on, without quotes, until the end or, at
// the first character boundary, once `budget` bytes are out. Where it stopped.
template <typename Out>
std::size_t WriteEscaped(Out& out, std::string_view text, std::size_t from, std::size_t budget) {
  std::size_t written = 0;
  std::size_t runStart = from;  // bytes from here on are copied in one piece
  std::size_t i = from;
  auto flushRun = [&] {
    out.append(text.data() + runStart, i - runStart);
    written += i - runStart;
  };
  // The `length` bytes at i go out as what `writeEscape` writes, which says how much.
  auto escape = [&](auto writeEscape, std::size_t length) {
    flushRun();
    written += writeEscape();
    runStart = i += length;
  };
  while (i < text.size() && written + (i - runStart) < budget) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      if (IsEscapedAscii(c)) {
        escape([&] { return AppendAsciiEscape(out, c); }, 1);
      } else {
        ++i;
      }
      continue;
    }
    std::size_t length = 0;
    const char32_t codePoint = DecodeUtf8(text, i, length);
    if (codePoint == kInvalidUtf8) {
      escape([&] { return AppendUnicodeEscape(out, 0xFFFD); }, 1);
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (codePoint == 0x2028 || codePoint == 0x2029) {
      escape([&] { return AppendUnicodeEscape(out, static_cast<std::uint16_t>(codePoint)); }, length);
      continue;
    }
    i += length;
  }
  flushRun();
  return i;
}

template <typename Out>
void WriteString(Out& out, std::string_view text) {
  out += '"';
  WriteEscaped(out, text, 0, SIZE_MAX);
  out += '"';
}

}  // namespace

void AppendString(std::string& out, std::string_view text) { WriteString(out, text); }

std::size_t StringSize(std::string_view text) {
  ByteCounter counter;
  WriteString(counter, text);
  return counter.size;
}

std::size_t AppendStringPiece(std::string& out, std::string_view text, std::size_t from, std::size_t budget) {
  return WriteEscaped(out, text, from, budget);
}

EscapedStringPieces::EscapedStringPieces(Bytes value)
    : value_(std::move(value)), size_(StringSize(*value_) - kQuotes) {}

void EscapedStringPieces::AppendPiece(Cursor& cursor, std::string& out) const {
  const std::size_t before = out.size();
  cursor.position = AppendStringPiece(out, *value_, cursor.position, kPieceBytes);
  cursor.produced += out.size() - before;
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
