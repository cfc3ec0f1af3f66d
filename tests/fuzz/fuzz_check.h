#pragma once
// Oracles for the fuzz targets, written independently of the code under test
// so that a shared mistake cannot hide itself: strict UTF-8 decoding and a
// JSON reader for objects whose members are all strings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wsgate::fuzz {

// Stops the run with a message; libFuzzer records the input as a crash.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

inline void Require(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// Local time with an offset that has seconds, and summer time, without depending on the zone files.
inline void UseOddTimeZone() {
  setenv("TZ", "FUZ+3:30:15FUS,M3.2.0,M11.1.0", 1);
  tzset();
}

// Whether `text` is one or more ASCII digits.
inline bool IsDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The code point of the well-formed UTF-8 sequence at text[at] and its
// length, or nothing when the bytes there do not form one (Unicode 15, table 3-7).
inline std::optional<std::pair<char32_t, std::size_t>> Utf8At(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  std::size_t length;
  char32_t value;
  if (lead >> 5 == 0x6) {
    length = 2, value = lead & 0x1F;
  } else if (lead >> 4 == 0xE) {
    length = 3, value = lead & 0x0F;
  } else if (lead >> 3 == 0x1E) {
    length = 4, value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(text[at + i]);
    if (next >> 6 != 0x2) return std::nullopt;
    value = value << 6 | (next & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kShortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{value, length};
}

inline bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = Utf8At(text, at);
    if (!decoded) return false;
    at += decoded->second;
  }
  return true;
}

inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// `text` with every byte that does not belong to a well-formed sequence
// replaced by U+FFFD.
inline std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = Utf8At(text, at);
    AppendUtf8(out, decoded ? decoded->first : 0xFFFD);
    at += decoded ? decoded->second : 1;
  }
  return out;
}

// Reads JSON text (RFC 8259) that must be one object of string members, with
// optional white space between tokens.
class JsonObjectReader {
 public:
  using Members = std::vector<std::pair<std::string, std::string>>;

  // The members in order, or nothing when `text` is not such an object.
  static std::optional<Members> Read(std::string_view text) {
    JsonObjectReader reader(text);
    Members members;
    if (!reader.Object(members)) return std::nullopt;
    reader.Blanks();
    if (reader.at_ != text.size()) return std::nullopt;
    return members;
  }

 private:
  explicit JsonObjectReader(std::string_view text) : text_(text) {}

  bool Object(Members& members) {
    Blanks();
    if (!Take('{')) return false;
    Blanks();
    if (Take('}')) return true;
    for (;;) {
      std::string key, value;
      Blanks();
      if (!String(key)) return false;
      Blanks();
      if (!Take(':')) return false;
      Blanks();
      if (!String(value)) return false;
      members.emplace_back(std::move(key), std::move(value));
      Blanks();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool String(std::string& out) {
    if (!Take('"')) return false;
    while (at_ < text_.size()) {
      const auto c = static_cast<std::uint8_t>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        const auto decoded = Utf8At(text_, at_);
        if (!decoded) return false;
        out.append(text_.substr(at_, decoded->second));
        at_ += decoded->second;
        continue;
      }
      ++at_;
      if (at_ == text_.size()) return false;
      const char escape = text_[at_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = Hex4();
          if (!unit) return false;
          char32_t code = *unit;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a lone low surrogate
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (!Take('\\') || !Take('u')) return false;
            const auto low = Hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          AppendUtf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::optional<char32_t> Hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      value = value << 4 | static_cast<char32_t>(digit);
    }
    return value;
  }

  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void Blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace wsgate::fuzz
