#include "proxy/config/setting_kinds.h"

#include "platform/address.h"
#include "proxy/utils/strings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <span>

namespace wsgate::proxy {

namespace {

struct Suffix {
  std::string_view text;
  std::uint64_t factor;
};

// A whole number followed by one of `suffixes` (the first entry, usually
// empty, is the unit of a bare number). Refuses overflow.
std::optional<std::uint64_t> parseScaled(std::string_view value, std::span<const Suffix> suffixes) {
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end == value.data()) return std::nullopt;
  const std::string_view unit(end, value.data() + value.size() - end);
  for (const Suffix& suffix : suffixes) {
    if (unit != suffix.text) continue;
    if (number > UINT64_MAX / suffix.factor) return std::nullopt;
    return number * suffix.factor;
  }
  return std::nullopt;
}

constexpr std::array<Suffix, 4> kDurationUnits{{{"", 1000}, {"s", 1000}, {"ms", 1}, {"m", 60'000}}};
constexpr std::array<Suffix, 1> kCountUnits{{{"", 1}}};
constexpr std::array<Suffix, 4> kSizeUnits{{{"", 1}, {"k", 1u << 10}, {"m", 1u << 20}, {"g", 1u << 30}}};

std::string invalid(std::string_view element, std::string_view value, std::string_view expected) {
  return fmt::format("{}: invalid value \"{}\"; expected {}", element, value, expected);
}

// The text as written, once `valid` says it is one the setting takes.
SettingError takeText(bool valid, std::string_view element, std::string_view text, std::string_view expected,
                      std::string& out) {
  if (!valid) return invalid(element, text, expected);
  out = std::string(text);
  return std::nullopt;
}

}  // namespace

bool IsNonEmpty(std::string_view text) { return !text.empty(); }

bool IsListenAddress(std::string_view text) {
  const auto hostPort = platform::SplitHostPort(text);
  if (!hostPort) return false;
  const std::string& digits = hostPort->port;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && port != 0;
}

bool IsRedisAddress(std::string_view text) {
  if (text.starts_with('/')) return text.size() > 1;
  const auto hostPort = platform::SplitHostPort(text);
  return hostPort && !hostPort->host.empty() && IsListenAddress(text);
}

bool IsSentinelMasterName(std::string_view text) {
  // As cluster_name: the name is part of what the sentinels send.
  constexpr std::size_t kMaxBytes = 200;
  return !text.empty() && text.size() <= kMaxBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

SettingError Duration::Parse(std::string_view element, std::string_view text, Value& out) const {
  const auto millis = parseScaled(text, kDurationUnits);
  if (!millis || *millis == 0 || *millis > static_cast<std::uint64_t>(max.count()))
    return invalid(element, text, "a positive number of seconds, or with a unit: 500ms, 30s, 2m");
  out = std::chrono::milliseconds(*millis);
  return std::nullopt;
}

std::string Duration::Show(const Value& value) const { return fmt::format("{}ms", value.count()); }

SettingError Size::Parse(std::string_view element, std::string_view text, Value& out) const {
  const auto bytes = parseScaled(text, kSizeUnits);
  if (!bytes || *bytes == 0) return invalid(element, text, "a positive number of bytes, or with a unit: 64k, 16m, 1g");
  out = static_cast<std::size_t>(*bytes);
  return std::nullopt;
}

std::string Size::Show(const Value& value) const { return fmt::format("{}", value); }

SettingError Count::Parse(std::string_view element, std::string_view text, Value& out) const {
  const auto count = parseScaled(text, kCountUnits);
  if (!count || *count < min || *count > max)
    return invalid(element, text,
                   min == 1 ? fmt::format("a positive number, at most {}", max)
                            : fmt::format("a number from {} to {}", min, max));
  out = static_cast<std::size_t>(*count);
  return std::nullopt;
}

std::string Count::Show(const Value& value) const { return fmt::format("{}", value); }

SettingError Switch::Parse(std::string_view element, std::string_view text, Value& out) const {
  if (text != "on" && text != "off") return invalid(element, text, "on or off");
  out = text == "on";
  return std::nullopt;
}

std::string Switch::Show(const Value& value) const { return fmt::format("{}", value); }

SettingError ParseWord(std::string_view element, std::string_view text, std::span<const std::string_view> words,
                       std::size_t& index) {
  for (index = 0; index < words.size(); ++index) {
    if (text == words[index]) return std::nullopt;
  }
  return invalid(element, text, fmt::format("one of {}", fmt::join(words, ", ")));
}

SettingError Text::Parse(std::string_view element, std::string_view text, Value& out) const {
  return takeText(accepts(text), element, text, expected, out);
}

std::string Text::Show(const Value& value) const { return value; }

SettingError Name::Parse(std::string_view element, std::string_view text, Value& out) const {
  return takeText(!text.empty() && text.size() <= maxBytes, element, text,
                  fmt::format("a name of 1 to {} bytes", maxBytes), out);
}

std::string Name::Show(const Value& value) const { return value; }

SettingError FcgiEventList::Parse(std::string_view element, std::string_view text, Value& out) const {
  FcgiEvents events;
  for (const std::string_view word : SplitCommaList(text)) {
    bool* chosen = word == "connect" ? &events.Connect : word == "disconnect" ? &events.Disconnect : nullptr;
    if (!chosen || *chosen) return invalid(element, text, "a comma-separated list of connect, disconnect");
    *chosen = true;
  }
  out = events;
  return std::nullopt;
}

std::string FcgiEventList::Show(const Value& value) const {
  std::vector<std::string_view> calls;
  if (value.Connect) calls.push_back("connect");
  if (value.Disconnect) calls.push_back("disconnect");
  return fmt::format("{}", fmt::join(calls, ","));
}

SettingError HeaderNames::Parse(std::string_view, std::string_view text, Value& out) const {
  ForwardHeaderList headers;
  if (auto error = ParseForwardHeaders(text, headers)) return error;
  out = std::move(headers);
  return std::nullopt;
}

std::string HeaderNames::Show(const Value& value) const {
  std::vector<std::string_view> names;
  for (const ForwardHeader& header : value) names.push_back(header.name);
  return fmt::format("[{}]", fmt::join(names, " "));
}

SettingError AddressList::Parse(std::string_view element, std::string_view text, Value& out) const {
  Value addresses;
  for (const std::string_view entry : SplitCommaList(text)) {
    if (entry.starts_with('/') || !IsRedisAddress(entry))
      return fmt::format("{}: \"{}\" is not host:port", element, entry);
    addresses.emplace_back(entry);
  }
  out = std::move(addresses);
  return std::nullopt;
}

std::string AddressList::Show(const Value& value) const { return fmt::format("[{}]", fmt::join(value, " ")); }

SettingError IpBlocks::Parse(std::string_view element, std::string_view text, Value& out) const {
  Value blocks;
  for (const std::string_view entry : SplitCommaList(text)) {
    const auto block = platform::ParseIpBlock(entry);
    if (!block) return fmt::format("{}: \"{}\" is not an IP address or CIDR block", element, entry);
    blocks.push_back(*block);
  }
  out = std::move(blocks);
  return std::nullopt;
}

std::string IpBlocks::Show(const Value& value) const {
  std::vector<std::string> blocks;
  for (const platform::IpBlock& block : value) blocks.push_back(platform::IpBlockText(block));
  return fmt::format("[{}]", fmt::join(blocks, " "));
}

}  // namespace wsgate::proxy
