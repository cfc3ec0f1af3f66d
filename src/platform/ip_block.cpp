/*
 * Parses, prints and matches addresses and CIDR blocks in a single 128-bit form. IPv4 input is
 * placed behind the mapped prefix and its bit count raised by 96, so Contains needs no case for
 * the family; the text functions undo both steps.
 */
#include "platform/ip_block.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace wsgate::platform {
namespace {

// The prefix of every IPv4-mapped address: 80 zero bits, then 16 one bits.
constexpr unsigned kMappedPrefixBits = 96;
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// Longer than any address literal: a longer text is refused unread.
constexpr std::size_t kMaxLiteralBytes = INET6_ADDRSTRLEN;

bool isMapped(const IpAddress& address) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // Equal length is refused too, which leaves room for the terminating zero that inet_pton needs.
  if (text.empty() || text.size() >= kMaxLiteralBytes) return std::nullopt;
  char literal[kMaxLiteralBytes];
  std::copy(text.begin(), text.end(), literal);
  literal[text.size()] = '\0';
  IpAddress address;
  // A colon occurs in every IPv6 literal and in no IPv4 one, so it decides the family.
  if (text.find(':') == std::string_view::npos) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
    if (::inet_pton(AF_INET, literal, address.bytes.data() + kMappedPrefix.size()) != 1) return std::nullopt;
    return address;
  }
  if (::inet_pton(AF_INET6, literal, address.bytes.data()) != 1) return std::nullopt;
  return address;
}

std::string IpAddressText(const IpAddress& address) {
  char text[kMaxLiteralBytes];
  if (isMapped(address)) {
    ::inet_ntop(AF_INET, address.bytes.data() + kMappedPrefix.size(), text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
  }
  return text;
}

std::optional<IpBlock> ParseIpBlock(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto address = ParseIpAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  const bool ipv4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const unsigned familyBits = ipv4 ? 32 : 128;
  unsigned bits = familyBits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (ec != std::errc() || digits.empty() || end != digits.data() + digits.size() || bits > familyBits)
      return std::nullopt;
  }
  IpBlock block{*address, bits + (ipv4 ? kMappedPrefixBits : 0)};
  for (unsigned bit = block.prefix; bit < 128; ++bit)
    block.base.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return block;
}

std::string IpBlockText(const IpBlock& block) {
  // The prefix test keeps the subtraction below from wrapping under zero.
  const bool ipv4 = isMapped(block.base) && block.prefix >= kMappedPrefixBits;
  return fmt::format("{}/{}", IpAddressText(block.base), ipv4 ? block.prefix - kMappedPrefixBits : block.prefix);
}

bool Contains(const IpBlock& block, const IpAddress& address) {
  const unsigned whole = block.prefix / 8;
  if (!std::equal(block.base.bytes.begin(), block.base.bytes.begin() + whole, address.bytes.begin())) return false;
  const unsigned rest = block.prefix % 8;
  // Needed for prefix 128 as well, where whole is 16 and bytes[16] would lie past the end.
  if (rest == 0) return true;
  // For rest 3, 0xff00 >> 3 is 0x1fe0, cut to 0xe0: the top three bits.
  const auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
  return (block.base.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

}  // namespace wsgate::platform
