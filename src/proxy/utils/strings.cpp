/*
 * Small text helpers; the two that trim and split return views into the caller's text, which must
 * outlive them.
 */
#include "proxy/utils/strings.h"

#include <algorithm>

namespace wsgate::proxy {

bool InStringArray(std::string_view value, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [value](const std::string& entry) { return entry == value; });
}

std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Empty or all blanks: npos must not reach the arithmetic below.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> SplitCommaList(std::string_view list) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    // For "a, b," the last start is 5, the text's length, where substr still gives "".
    parts.push_back(TrimBlanks(list.substr(start, comma - start)));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace wsgate::proxy
