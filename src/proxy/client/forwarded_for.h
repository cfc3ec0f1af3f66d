#pragma once
// The client behind trusted proxies: each proxy appends the address it got
// the request from to X-Forwarded-For, so the header is read from the right,
// and only as far as the hops that appended to it are trusted.
#include "platform/address.h"
#include "platform/ip_block.h"

#include <optional>
#include <span>
#include <string_view>

namespace wsgate::proxy {

using TrustedBlocks = std::span<const platform::IpBlock>;

// Whether `host` (an address literal without brackets) is in one of the blocks.
bool IsTrusted(TrustedBlocks trusted, std::string_view host);

// The client's host (canonical text) and port (empty when the entry has none)
// when `peerHost` is trusted and `forwardedFor` (the header's lines joined by
// ",") names one: the right-most entry that is not itself trusted, or the
// left-most when all are. Entries are "ip", "ip:port", "[ipv6]" or
// "[ipv6]:port", blanks around them ignored. None, so the peer stands, for
// an untrusted peer, a missing header, or any entry met that is not an address.
std::optional<platform::HostPort> ForwardedClient(TrustedBlocks trusted, std::string_view peerHost,
                                                  std::optional<std::string_view> forwardedFor);

}  // namespace wsgate::proxy
