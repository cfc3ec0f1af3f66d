#include "proxy/client/remote_address.h"

namespace wsgate::proxy {

HostPort SplitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

}  // namespace wsgate::proxy
