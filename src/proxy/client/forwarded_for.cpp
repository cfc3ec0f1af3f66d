#include "proxy/client/forwarded_for.h"

#include "proxy/utils/strings.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace wsgate::proxy {
namespace {

struct Entry {
  platform::IpAddress address;
  std::string port;
};

std::optional<std::string> parsePort(std::string_view digits) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || digits.empty() || end != digits.data() + digits.size()) return std::nullopt;
  return std::to_string(port);
}

std::optional<Entry> parseEntry(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  bool hasPort = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    hasPort = true;
  }
  const auto address = platform::ParseIpAddress(host);
  if (!address) return std::nullopt;
  Entry entry{*address, {}};
  if (hasPort) {
    auto digits = parsePort(port);
    if (!digits) return std::nullopt;
    entry.port = std::move(*digits);
  }
  return entry;
}

bool contains(TrustedBlocks trusted, const platform::IpAddress& address) {
  return std::any_of(trusted.begin(), trusted.end(),
                     [&](const platform::IpBlock& block) { return platform::Contains(block, address); });
}

}  // namespace

bool IsTrusted(TrustedBlocks trusted, std::string_view host) {
  const auto address = platform::ParseIpAddress(host);
  return address && contains(trusted, *address);
}

std::optional<platform::HostPort> ForwardedClient(TrustedBlocks trusted, std::string_view peerHost,
                                                  std::optional<std::string_view> forwardedFor) {
  if (!forwardedFor || !IsTrusted(trusted, peerHost)) return std::nullopt;
  const std::vector<std::string_view> entries = SplitCommaList(*forwardedFor);
  std::optional<Entry> client;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    client = parseEntry(*entry);
    if (!client) return std::nullopt;
    if (!contains(trusted, client->address)) break;
  }
  return platform::HostPort{platform::IpAddressText(client->address), std::move(client->port)};
}

}  // namespace wsgate::proxy
