#include "platform/json_string_array.h"

#include "platform/utf8.h"

#include <charconv>
#include <cstdint>

namespace wsgate::platform::json {
namespace {

// Deeper values are refused: claims are flat, and the reader recurses.
constexpr int kMaxDepth = 16;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() {
    skipBlanks();
    return at_ == text_.size();
  }
  bool take(char expected) {
    skipBlanks();
    if (at_ >= text_.size() || text_[at_] != expected) return false;
    ++at_;
    return true;
  }
  bool peek(char expected) {
    skipBlanks();
    return at_ < text_.size() && text_[at_] == expected;
  }

  // A string from its opening quote, decoded into `out`.
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      switch (text_[at_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (!unicodeEscape(out)) return false;
          break;
        default: return false;
      }
    }
    return false;
  }

  // Any value, kept nowhere.
  bool skipValue(int depth) {
    if (depth > kMaxDepth) return false;
    skipBlanks();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') {
      std::string ignored;
      return string(ignored);
    }
    if (c == '[') return elements(']', depth, [&] { return skipValue(depth + 1); });
    if (c == '{') {
      return elements('}', depth, [&] {
        std::string key;
        return string(key) && take(':') && skipValue(depth + 1);
      });
    }
    for (std::string_view literal : {"true", "false", "null"}) {
      if (text_.substr(at_).starts_with(literal)) {
        at_ += literal.size();
        return true;
      }
    }
    return number();
  }

  // A '[' or '{' and its comma-separated elements up to `close`.
  template <typename Element>
  bool elements(char close, int depth, const Element& element) {
    if (depth > kMaxDepth) return false;
    ++at_;
    if (take(close)) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(close);
  }

 private:
  void skipBlanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  bool hexUnit(std::uint32_t& unit) {
    if (text_.size() - at_ < 4) return false;
    const char* begin = text_.data() + at_;
    const auto [end, error] = std::from_chars(begin, begin + 4, unit, 16);
    if (error != std::errc() || end != begin + 4) return false;
    at_ += 4;
    return true;
  }

  // After "\u": one code unit, or a surrogate pair; a lone surrogate is refused.
  bool unicodeEscape(std::string& out) {
    std::uint32_t point = 0;
    if (!hexUnit(point)) return false;
    if (point >= 0xDC00 && point <= 0xDFFF) return false;
    if (point >= 0xD800 && point <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!text_.substr(at_).starts_with("\\u")) return false;
      at_ += 2;
      if (!hexUnit(low) || low < 0xDC00 || low > 0xDFFF) return false;
      point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(static_cast<char32_t>(point), out);
    return true;
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const std::size_t start = at_;
    if (!digits()) return false;
    if (text_[start] == '0' && at_ - start > 1) return false;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<StringArray> ReadStringArray(std::string_view text) {
  Reader reader(text);
  if (!reader.peek('[')) return std::nullopt;
  StringArray result;
  const bool read = reader.elements(']', 0, [&] {
    if (!reader.peek('"')) {
      ++result.others;
      return reader.skipValue(1);
    }
    std::string element;
    if (!reader.string(element)) return false;
    result.strings.push_back(std::move(element));
    return true;
  });
  if (!read || !reader.atEnd()) return std::nullopt;
  return result;
}

}  // namespace wsgate::platform::json
