#include "proxy/config/settings.h"

#include "platform/address.h"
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
constexpr std::array<Suffix, 1> kCountUnits{{{"", 1}}};
constexpr std::array<Suffix, 4> kSizeUnits{{{"", 1}, {"k", 1u << 10}, {"m", 1u << 20}, {"g", 1u << 30}}};

std::string invalid(std::string_view name, std::string_view value, std::string_view expected) {
  return fmt::format("{}: invalid value \"{}\"; expected {}", name, value, expected);
}

constexpr std::string_view kDurationHelp = "a positive number of seconds, or with a unit: 500ms, 30s, 2m";
constexpr std::string_view kSizeHelp = "a positive number of bytes, or with a unit: 64k, 16m, 1g";
constexpr std::string_view kPasswordHelp = "a password of at least one character";
constexpr std::string_view kListenAddressHelp = "host:port or :port, as 127.0.0.1:9100";

std::optional<std::string> setSize(std::optional<std::size_t>& field, std::string_view name, std::string_view value) {
  const auto bytes = parseScaled(value, kSizeUnits);
  if (!bytes) return invalid(name, value, kSizeHelp);
  field = static_cast<std::size_t>(*bytes);
  return std::nullopt;
}

std::optional<std::string> setSwitch(std::optional<bool>& field, std::string_view name, std::string_view value) {
  if (value != "on" && value != "off") return invalid(name, value, "on or off");
  field = value == "on";
  return std::nullopt;
}

// "host:port" with a decimal port from 1 to 65535; the host is resolved when the listener starts.
bool isListenAddress(std::string_view value) {
  const auto hostPort = platform::SplitHostPort(value);
  if (!hostPort) return false;
  const std::string& digits = hostPort->port;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && port != 0;
}

// A Unix socket path (absolute) or host:port with a host.
bool isRedisAddress(std::string_view value) {
  if (value.starts_with('/')) return value.size() > 1;
  const auto hostPort = platform::SplitHostPort(value);
  return hostPort && !hostPort->host.empty() && isListenAddress(value);
}

constexpr std::string_view kFcgiEventsHelp = "a comma-separated list of connect, disconnect";

// "connect", "disconnect" or both, comma-separated, each at most once.
std::optional<std::string> setFcgiEvents(Settings& settings, std::string_view name, std::string_view value) {
  FcgiEvents events;
  for (const std::string_view word : SplitCommaList(value)) {
    bool* chosen = word == "connect" ? &events.Connect : word == "disconnect" ? &events.Disconnect : nullptr;
    if (!chosen || *chosen) return invalid(name, value, kFcgiEventsHelp);
    *chosen = true;
  }
  settings.FcgiEventCalls = events;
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
         name == "client_queue_bytes" || name == "subscriber_queue_bytes" || name == "client_event_bytes" ||
         name == "admin_password" ||
         name == "metrics_server" ||
         name == "events_channel" || name == "fcgi_events" ||
         name == "forward_headers" || name == "trusted_proxies" || name == "welcome_message" ||
         name == "tls_cert_file" || name == "tls_key_file" ||
         name == "fcgi_keep_conn" || name == "fcgi_max_conns" ||
         name == "cluster_redis" || name == "cluster_name" || name == "cluster_password";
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
  if (name == "client_queue_bytes") return setSize(settings.ClientQueueBytes, name, value);
  if (name == "subscriber_queue_bytes") return setSize(settings.SubscriberQueueBytes, name, value);
  if (name == "client_event_bytes") return setSize(settings.ClientEventBytes, name, value);
  if (name == "admin_password") {
    if (value.empty()) return invalid(name, value, kPasswordHelp);
    settings.AdminPassword = std::string(value);
    return std::nullopt;
  }
  if (name == "metrics_server") {
    if (!isListenAddress(value)) return invalid(name, value, kListenAddressHelp);
    settings.MetricsServer = std::string(value);
    return std::nullopt;
  }
  if (name == "events_channel") {
    if (value.empty()) return invalid(name, value, "a channel name");
    settings.EventsChannel = std::string(value);
    return std::nullopt;
  }
  if (name == "fcgi_events") return setFcgiEvents(settings, name, value);
  if (name == "forward_headers") {
    ForwardHeaderList headers;
    if (auto error = ParseForwardHeaders(value, headers)) return error;
    settings.ForwardHeaders = std::move(headers);
    return std::nullopt;
  }
  if (name == "trusted_proxies") return setTrustedProxies(settings, name, value);
  if (name == "welcome_message") return setSwitch(settings.WelcomeMessage, name, value);
  if (name == "fcgi_keep_conn") return setSwitch(settings.FcgiKeepConn, name, value);
  if (name == "fcgi_max_conns") {
    const auto count = parseScaled(value, kCountUnits);
    if (!count || *count > kMaxFcgiMaxConns) {
      return invalid(name, value, fmt::format("a positive number, at most {}", kMaxFcgiMaxConns));
    }
    settings.FcgiMaxConns = static_cast<std::size_t>(*count);
    return std::nullopt;
  }
  if (name == "tls_cert_file" || name == "tls_key_file") {
    if (value.empty()) return invalid(name, value, "the path of a PEM file");
    (name == "tls_cert_file" ? settings.TlsCertFile : settings.TlsKeyFile) = std::string(value);
    return std::nullopt;
  }
  if (name == "cluster_redis") {
    if (!isRedisAddress(value)) return invalid(name, value, "host:port or the absolute path of a Unix socket");
    settings.ClusterRedis = std::string(value);
    return std::nullopt;
  }
  if (name == "cluster_name") {
    if (value.empty() || value.size() > kMaxClusterNameBytes)
      return invalid(name, value, fmt::format("a name of 1 to {} bytes", kMaxClusterNameBytes));
    settings.ClusterName = std::string(value);
    return std::nullopt;
  }
  if (name == "cluster_password") {
    if (value.empty()) return invalid(name, value, kPasswordHelp);
    settings.ClusterPassword = std::string(value);
    return std::nullopt;
  }
  return fmt::format("{}: not a setting", name);
}

std::string ToString(const Settings& settings) {
  std::vector<std::string> fields;
  if (settings.FcgiTimeout) fields.push_back(fmt::format("FcgiTimeout:{}ms", settings.FcgiTimeout->count()));
  if (settings.MaxMessageBytes) fields.push_back(fmt::format("MaxMessageBytes:{}", *settings.MaxMessageBytes));
  if (settings.MaxRequestBytes) fields.push_back(fmt::format("MaxRequestBytes:{}", *settings.MaxRequestBytes));
  if (settings.ClientQueueBytes) fields.push_back(fmt::format("ClientQueueBytes:{}", *settings.ClientQueueBytes));
  if (settings.SubscriberQueueBytes)
    fields.push_back(fmt::format("SubscriberQueueBytes:{}", *settings.SubscriberQueueBytes));
  if (settings.ClientEventBytes) fields.push_back(fmt::format("ClientEventBytes:{}", *settings.ClientEventBytes));
  if (settings.AdminPassword) fields.push_back("AdminPassword:***");
  if (settings.MetricsServer) fields.push_back(fmt::format("MetricsServer:{}", *settings.MetricsServer));
  if (settings.EventsChannel) fields.push_back(fmt::format("EventsChannel:{}", *settings.EventsChannel));
  if (settings.FcgiEventCalls) {
    std::vector<std::string_view> calls;
    if (settings.FcgiEventCalls->Connect) calls.push_back("connect");
    if (settings.FcgiEventCalls->Disconnect) calls.push_back("disconnect");
    fields.push_back(fmt::format("FcgiEvents:{}", fmt::join(calls, ",")));
  }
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
  if (settings.TlsCertFile) fields.push_back(fmt::format("TlsCertFile:{}", *settings.TlsCertFile));
  if (settings.TlsKeyFile) fields.push_back(fmt::format("TlsKeyFile:{}", *settings.TlsKeyFile));
  if (settings.FcgiKeepConn) fields.push_back(fmt::format("FcgiKeepConn:{}", *settings.FcgiKeepConn));
  if (settings.FcgiMaxConns) fields.push_back(fmt::format("FcgiMaxConns:{}", *settings.FcgiMaxConns));
  if (settings.ClusterRedis) fields.push_back(fmt::format("ClusterRedis:{}", *settings.ClusterRedis));
  if (settings.ClusterName) fields.push_back(fmt::format("ClusterName:{}", *settings.ClusterName));
  if (settings.ClusterPassword) fields.push_back("ClusterPassword:***");
  return fmt::format("&{{{}}}", fmt::join(fields, " "));
}

std::optional<std::string> CheckSettingPairs(const Settings& settings) {
  if (settings.TlsCertFile.has_value() != settings.TlsKeyFile.has_value())
    return fmt::format("{} is set without {}: TLS needs both", settings.TlsCertFile ? "tls_cert_file" : "tls_key_file",
                       settings.TlsCertFile ? "tls_key_file" : "tls_cert_file");
  return std::nullopt;
}

}  // namespace wsgate::proxy
