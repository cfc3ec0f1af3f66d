#include "proxy/config/settings.h"

#include "proxy/utils/strings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <vector>

namespace wsgate::proxy {

namespace {

struct Suffix {
  std::string_view text;
  std::uint64_t factor;
};

// A positive whole number followed by one of `suffixes` (the first entry,
// usually empty, is the unit of a bare number). Refuses overflow.
std::optional<std::uint64_t> parseScaled(std::string_view value, std::span<const Suffix> suffixes) {
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end == value.data() || number == 0) return std::nullopt;
  const std::string_view unit(end, value.data() + value.size() - end);
  for (const Suffix& suffix : suffixes) {
    if (unit != suffix.text) continue;
    if (number > UINT64_MAX / suffix.factor) return std::nullopt;
    return number * suffix.factor;
  }
  return std::nullopt;
}

constexpr std::array<Suffix, 4> kDurationUnits{{{"", 1000}, {"s", 1000}, {"ms", 1}, {"m", 60'000}}};
constexpr std::array<Suffix, 4> kSizeUnits{{{"", 1}, {"k", 1u << 10}, {"m", 1u << 20}, {"g", 1u << 30}}};

std::string invalid(std::string_view name, std::string_view value, std::string_view expected) {
  return fmt::format("{}: invalid value \"{}\"; expected {}", name, value, expected);
}

constexpr std::string_view kDurationHelp = "a positive number of seconds, or with a unit: 500ms, 30s, 2m";
constexpr std::string_view kSizeHelp = "a positive number of bytes, or with a unit: 64k, 16m, 1g";

std::optional<std::string> setSize(std::optional<std::size_t>& field, std::string_view name, std::string_view value) {
  const auto bytes = parseScaled(value, kSizeUnits);
  if (!bytes) return invalid(name, value, kSizeHelp);
  field = static_cast<std::size_t>(*bytes);
  return std::nullopt;
}

std::optional<std::string> setTrustedProxies(Settings& settings, std::string_view name, std::string_view value) {
  std::vector<platform::IpBlock> blocks;
  for (const std::string_view entry : SplitCommaList(value)) {
    const auto block = platform::ParseIpBlock(entry);
    if (!block) return fmt::format("{}: \"{}\" is not an IP address or CIDR block", name, entry);
    blocks.push_back(*block);
  }
  settings.TrustedProxies = std::move(blocks);
  return std::nullopt;
}

}  // namespace

bool IsSettingElement(std::string_view name) {
  return name == "fcgi_timeout" || name == "max_message_bytes" || name == "max_request_bytes" ||
         name == "forward_headers" || name == "trusted_proxies" || name == "welcome_message";
}

std::optional<std::string> SetSetting(Settings& settings, std::string_view name, std::string_view value) {
  if (name == "fcgi_timeout") {
    const auto millis = parseScaled(value, kDurationUnits);
    if (!millis || *millis > static_cast<std::uint64_t>(std::chrono::milliseconds(24h).count()))
      return invalid(name, value, kDurationHelp);
    settings.FcgiTimeout = std::chrono::milliseconds(*millis);
    return std::nullopt;
  }
  if (name == "max_message_bytes") return setSize(settings.MaxMessageBytes, name, value);
  if (name == "max_request_bytes") return setSize(settings.MaxRequestBytes, name, value);
  if (name == "forward_headers") {
    ForwardHeaderList headers;
    if (auto error = ParseForwardHeaders(value, headers)) return error;
    settings.ForwardHeaders = std::move(headers);
    return std::nullopt;
  }
  if (name == "trusted_proxies") return setTrustedProxies(settings, name, value);
  if (name == "welcome_message") {
    if (value != "on" && value != "off") return invalid(name, value, "on or off");
    settings.WelcomeMessage = value == "on";
    return std::nullopt;
  }
  return fmt::format("{}: not a setting", name);
}

std::string ToString(const Settings& settings) {
  std::vector<std::string> fields;
  if (settings.FcgiTimeout) fields.push_back(fmt::format("FcgiTimeout:{}ms", settings.FcgiTimeout->count()));
  if (settings.MaxMessageBytes) fields.push_back(fmt::format("MaxMessageBytes:{}", *settings.MaxMessageBytes));
  if (settings.MaxRequestBytes) fields.push_back(fmt::format("MaxRequestBytes:{}", *settings.MaxRequestBytes));
  if (settings.ForwardHeaders) {
    std::vector<std::string_view> names;
    for (const ForwardHeader& header : *settings.ForwardHeaders) names.push_back(header.name);
    fields.push_back(fmt::format("ForwardHeaders:[{}]", fmt::join(names, " ")));
  }
  if (settings.TrustedProxies) {
    std::vector<std::string> blocks;
    for (const platform::IpBlock& block : *settings.TrustedProxies) blocks.push_back(platform::IpBlockText(block));
    fields.push_back(fmt::format("TrustedProxies:[{}]", fmt::join(blocks, " ")));
  }
  if (settings.WelcomeMessage) fields.push_back(fmt::format("WelcomeMessage:{}", *settings.WelcomeMessage));
  return fmt::format("&{{{}}}", fmt::join(fields, " "));
}

}  // namespace wsgate::proxy
