/*
 * Lower-cases a name in one pass over its bytes. An ASCII byte is mapped directly, without the
 * locale; at other bytes decode takes a code point and moves the position on, towlower_l maps it
 * where there is a locale, and encode appends it as UTF-8.
 */
#include "redis/lower_name.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace wsgate::redis {

namespace {

// A UTF-8 locale for towlower_l, made once; null where the system has none,
// and then only ASCII letters are mapped.
locale_t utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos`, advancing it; invalid input yields U+FFFD
// and advances by one byte.
char32_t decode(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  int length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  if (length == 0 || pos + length > s.size()) {
    ++pos;
    return kReplacement;
  }
  // Keeps the value bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. C3 89 gives 3, then (3 << 6) | 9 = 0xC9.
  char32_t cp = lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // Refuses a value written in more bytes than it needs: E0 80 80 gives 0, below 0x800. Two-byte
  // forms need no test here, as leads C0 and C1 already got length 0.
  bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += length;
  return cp;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lowerName(std::string_view name) {
  std::string out;
  // Only a first guess: U+FFFD takes three bytes, so one invalid byte can make the result longer
  // than the name.
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    if (static_cast<unsigned char>(name[pos]) < 0x80) {
      out += lowerAscii(name[pos++]);
      continue;
    }
    char32_t cp = decode(name, pos);
    if (locale_t locale = utf8Locale()) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    encode(cp, out);
  }
  return out;
}

}  // namespace wsgate::redis
