#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

// True when some entry equals `value` byte for byte; false for an empty list.
bool InStringArray(std::string_view value, const std::vector<std::string>& list);

}  // namespace wsgate::proxy
