#pragma once
// What a node takes from Redis Sentinel: the master's address, from the
// answer to SENTINEL get-master-addr-by-name or from a +switch-master
// message. Anything else a sentinel says is refused: an address given by a
// sentinel is where the node sends everything, so it must be a TCP host and
// port. Plain functions: safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace wsgate::proxy {

// "host:port" (an IPv6 host in square brackets), or none for a host that is
// empty, too long, blank or not printable ASCII, or a port that is not 1-65535.
std::optional<std::string> SentinelMasterAddress(std::string_view host, std::string_view port);

// The new address of +switch-master's "<name> <old host> <old port> <new
// host> <new port>" when it is about `masterName`; none for another master
// or for a message of another form.
std::optional<std::string> SwitchedMasterAddress(std::string_view message, std::string_view masterName);

}  // namespace wsgate::proxy
