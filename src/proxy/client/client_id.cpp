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

bool IsValidClientId(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientIdBytes || ClientIdFault(id)) return false;
  // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F; valid UTF-8 never ends in C2.
  for (std::size_t at = 0; at + 1 < id.size(); ++at) {
    if (static_cast<unsigned char>(id[at]) == 0xC2 && static_cast<unsigned char>(id[at + 1]) < 0xA0) return false;
  }
  return true;
}

}  // namespace wsgate::proxy
