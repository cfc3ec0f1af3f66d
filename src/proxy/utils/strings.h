#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

// True when some entry equals `value` byte for byte; false for an empty list.
bool InStringArray(std::string_view value, const std::vector<std::string>& list);

// `text` without the blanks (spaces and tabs) at either end.
std::string_view TrimBlanks(std::string_view text);

// The parts of `list` between its commas, each trimmed of blanks: "a, b,"
// gives "a", "b" and "".
std::vector<std::string_view> SplitCommaList(std::string_view list);

}  // namespace wsgate::proxy
