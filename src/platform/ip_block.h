#pragma once
// IP addresses and CIDR blocks as a list of trusted peers names them. An IPv4
// address is held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so a peer
// of a dual-stack listener matches the IPv4 entry it is.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsgate::platform {

struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

// An IPv4 dotted quad or an IPv6 literal without brackets; none otherwise.
std::optional<IpAddress> ParseIpAddress(std::string_view text);
// The canonical text: an IPv4 or IPv4-mapped address as a dotted quad,
// others as IPv6 in their shortest form.
std::string IpAddressText(const IpAddress& address);

struct IpBlock {
  IpAddress base;       // host bits cleared
  unsigned prefix = 0;  // leading bits that must match, of the 128
};

// "address" (a block of one) or "address/bits", bits up to 32 for IPv4 and
// 128 for IPv6; host bits set in the address are ignored. None otherwise.
std::optional<IpBlock> ParseIpBlock(std::string_view text);
// "address/bits", the bits counted as the block's own family counts them.
std::string IpBlockText(const IpBlock& block);
bool Contains(const IpBlock& block, const IpAddress& address);

}  // namespace wsgate::platform
