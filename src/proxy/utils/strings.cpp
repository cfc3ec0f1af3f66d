#include "proxy/utils/strings.h"

#include <algorithm>

namespace wsgate::proxy {

bool InStringArray(std::string_view value, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [value](const std::string& entry) { return entry == value; });
}

}  // namespace wsgate::proxy
