#include "proxy/client/query.h"

#include <fmt/format.h>

namespace wsgate::proxy {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Double-quoted, with quotes, backslashes, control bytes and every byte
// beyond ASCII escaped: the error text is logged as it is.
std::string quote(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      quoted += fmt::format("\\x{:02x}", byte);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Percent-decodes `text`; on a malformed escape sets `error` and returns nothing.
std::optional<std::string> unescape(std::string_view text, std::optional<std::string>& error) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
        if (!error) error = "invalid URL escape " + quote(text.substr(i, 3));
        return std::nullopt;
      }
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

}  // namespace

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery parsed;
  while (!raw.empty()) {
    const auto separator = raw.find_first_of("&;");
    std::string_view pair = raw.substr(0, separator);
    raw = separator == std::string_view::npos ? std::string_view() : raw.substr(separator + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    std::string_view rawKey = pair.substr(0, equals);
    std::string_view rawValue = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    auto key = unescape(rawKey, parsed.error);
    if (!key) continue;
    auto value = unescape(rawValue, parsed.error);
    if (!value) continue;
    parsed.values[std::move(*key)].push_back(std::move(*value));
  }
  return parsed;
}

std::string WithoutQueryKey(std::string_view raw, std::string_view key) {
  std::string kept;
  bool removed = false;
  std::optional<std::string> ignored;
  for (std::string_view rest = raw; !rest.empty();) {
    const auto separator = rest.find_first_of("&;");
    const std::string_view pair = rest.substr(0, separator);
    const auto decoded = unescape(pair.substr(0, pair.find('=')), ignored);
    if (decoded && *decoded == key) {
      removed = true;
    } else if (!pair.empty()) {
      // A kept pair after the first keeps the separator written just before it.
      if (!kept.empty()) kept += raw[static_cast<std::size_t>(pair.data() - raw.data()) - 1];
      kept += pair;
    }
    rest = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);
  }
  return removed ? kept : std::string(raw);
}

std::string FirstQueryValue(const QueryValues& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string FinalQuery(const std::string& rawQuery, const std::string& configured) {
  return rawQuery.empty() ? configured : rawQuery + "&" + configured;
}

}  // namespace wsgate::proxy
