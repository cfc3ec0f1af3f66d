#include "proxy/config/orign_list.h"

#include "platform/utf8.h"

namespace wsgate::proxy {

OrignList DecodeOrignList(std::string_view text) {
  const std::string lowered = platform::ToLowerUtf8(text);
  OrignList origins;
  std::size_t begin = 0;
  for (std::size_t comma; (comma = lowered.find(',', begin)) != std::string::npos;
       begin = comma + 1) {
    origins.push_back(lowered.substr(begin, comma - begin));
  }
  origins.push_back(lowered.substr(begin));
  return origins;
}

}  // namespace wsgate::proxy
