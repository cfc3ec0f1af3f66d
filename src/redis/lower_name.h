#pragma once
// Command names are matched case-insensitively with the Unicode lower-case
// mapping, so "SET", "Set" and "set" name the same command.
#include <string>
#include <string_view>

namespace wsgate::redis {

// Invalid UTF-8 bytes become U+FFFD, as a rune-by-rune mapping yields them.
std::string lowerName(std::string_view name);

}  // namespace wsgate::redis
