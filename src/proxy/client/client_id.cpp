#include "proxy/client/client_id.h"

#include "platform/utf8.h"


namespace wsgate::proxy {

bool IsValidClientId(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientIdBytes || !platform::IsValidUtf8(id)) return false;
  for (std::size_t at = 0; at < id.size(); ++at) {
    const auto byte = static_cast<unsigned char>(id[at]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    if (byte == 0xC2 && static_cast<unsigned char>(id[at + 1]) < 0xA0) return false;
  }
  return true;
}

}  // namespace wsgate::proxy
