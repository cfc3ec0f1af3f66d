#include "proxy/client/client_id.h"

#include "platform/utf8.h"

#include <algorithm>

namespace wsgate::proxy {

namespace {
// C0 controls and DEL.
bool isControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}
}  // namespace

std::optional<std::string_view> ClientIdFault(std::string_view id) {
  if (std::any_of(id.begin(), id.end(), isControlByte)) return "client id holds a control byte";
  if (!platform::IsValidUtf8(id)) return "client id is not valid UTF-8";
  return std::nullopt;
}

}  // namespace wsgate::proxy
