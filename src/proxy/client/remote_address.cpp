/*
 * Wraps the platform's splitter so that callers always get a HostPort.
 */
#include "proxy/client/remote_address.h"

namespace wsgate::proxy {

HostPort SplitHostPort(std::string_view address) {
  return platform::SplitHostPort(address).value_or(HostPort{std::string(address), {}});
}

}  // namespace wsgate::proxy
