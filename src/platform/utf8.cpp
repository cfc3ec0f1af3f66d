#include "platform/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace wsgate::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The case tables of C.UTF-8 cover all of Unicode and do not depend on the
// locale the process was started with; glibc always ships this locale.
locale_t CaseLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t Lower(char32_t code_point) {
  if (code_point < 0x80) {
    return code_point >= 'A' && code_point <= 'Z' ? code_point + ('a' - 'A') : code_point;
  }
  const locale_t locale = CaseLocale();
  return locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(code_point), locale))
                : code_point;
}

}  // namespace

char32_t DecodeUtf8(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t needed;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    needed = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    needed = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    needed = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return kInvalidUtf8;
  }
  if (pos + needed >= text.size()) return kInvalidUtf8;
  for (std::size_t i = 1; i <= needed; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalidUtf8;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return kInvalidUtf8;
  }
  length = needed + 1;
  return value;
}

void AppendUtf8(char32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t length;
    if (DecodeUtf8(text, pos, length) == kInvalidUtf8) return false;
    pos += length;
  }
  return true;
}

std::string ToLowerUtf8(std::string_view text) {
  std::string lowered;
  ToLowerUtf8Into(text, lowered);
  return lowered;
}

void ToLowerUtf8Into(std::string_view text, std::string& lowered) {
  lowered.clear();
  lowered.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII needs no table: command names and origins are nearly always ASCII.
    if (const char c = text[pos]; static_cast<unsigned char>(c) < 0x80) {
      lowered += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      ++pos;
      continue;
    }
    std::size_t length;
    const char32_t code_point = DecodeUtf8(text, pos, length);
    AppendUtf8(code_point == kInvalidUtf8 ? kReplacement : Lower(code_point), lowered);
    pos += length;
  }
}

}  // namespace wsgate::platform
