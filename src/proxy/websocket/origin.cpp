#include "proxy/websocket/origin.h"

#include "platform/logger.h"
#include "proxy/config/config.h"
#include "proxy/utils/strings.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace wsgate::proxy {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` and advances; invalid bytes give U+FFFD and advance by one.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t extra;
  char32_t cp;
  if (c < 0x80) { ++i; return c; }
  if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
  else { ++i; return kReplacement; }
  if (s.size() - i <= extra) { ++i; return kReplacement; }
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) { ++i; return kReplacement; }
    cp = (cp << 6) | (next & 0x3F);
  }
  if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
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

}  // namespace

std::string ToLowerText(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower;
  }
  // The Unicode case tables of the C.UTF-8 locale, independent of the process locale.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = decode(text, i);
    if (unicode) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), unicode));
    encode(cp, lower);
  }
  return lower;
}

bool checkOrigin(const platform::http::Exchange& exchange) {
  const auto& request = exchange.request();
  auto field = request.find(boost::beast::http::field::origin);
  const std::string origin =
      ToLowerText(field == request.end() ? std::string_view() : std::string_view(field->value()));
  WSGATE_LOG("client {} Origin={} request websocket server", exchange.RemoteAddress(), origin);
  if (InStringArray("*", Config.Origins)) return true;
  return InStringArray(origin, Config.Origins);
}

}  // namespace wsgate::proxy
