// What a node takes from Redis Sentinel, from arbitrary bytes: the host and
// port of a get-master-addr-by-name answer (split at the input's first NUL)
// and a +switch-master message. An address taken is always a TCP host:port
// the node can connect to, never a Unix socket path.
#include "fuzz_check.h"
#include "platform/address.h"
#include "proxy/cluster/sentinel_answers.h"
#include "proxy/config/setting_kinds.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace wsgate::proxy;
using wsgate::fuzz::Require;

void checkAddress(const std::optional<std::string>& address) {
  if (!address) return;
  Require(!address->starts_with('/'), "no Unix socket path");
  Require(IsRedisAddress(*address), "a host:port the link takes");
  const auto hostPort = wsgate::platform::SplitHostPort(*address);
  Require(hostPort && !hostPort->host.empty(), "a host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view host = input.substr(0, nul);
  const std::string_view port = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  const auto address = SentinelMasterAddress(host, port);
  checkAddress(address);
  if (address) Require(address->find(host) != std::string::npos, "the host as given");
  const auto switched = SwitchedMasterAddress(input, "mymaster");
  checkAddress(switched);
  if (switched) Require(input.starts_with("mymaster "), "only this master's switch");
  return 0;
}
