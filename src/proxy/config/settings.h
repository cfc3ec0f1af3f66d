#pragma once
// Settings beyond the basic configuration: each is an optional element of the
// same file, and each has a default that applies while it is absent.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wsgate::proxy {

using namespace std::chrono_literals;

// The time limit of each step of a FastCGI exchange, as nginx's fastcgi timeouts.
inline constexpr std::chrono::milliseconds kDefaultFcgiTimeout = 60s;
// The largest WebSocket message taken; as large as a FastCGI answer may be.
inline constexpr std::size_t kDefaultMaxMessageBytes = 64u << 20;
// The largest control request taken; as large as one bulk argument may be.
inline constexpr std::size_t kDefaultMaxRequestBytes = 512u << 20;
// The cluster whose nodes share one Redis server, when no name is given.
inline constexpr std::string_view kDefaultClusterName = "wsgate";
// The longest cluster name: it is a prefix of every Redis key and channel the nodes use.
inline constexpr std::size_t kMaxClusterNameBytes = 200;

struct Settings {
  std::optional<std::chrono::milliseconds> FcgiTimeout;   // fcgi_timeout
  std::optional<std::size_t> MaxMessageBytes;             // max_message_bytes
  std::optional<std::size_t> MaxRequestBytes;             // max_request_bytes
  std::optional<std::string> ClusterRedis;                // cluster_redis: host:port or a Unix socket path
  std::optional<std::string> ClusterName;                 // cluster_name
  std::optional<std::string> ClusterPassword;             // cluster_password; a secret

  std::chrono::milliseconds fcgiTimeout() const { return FcgiTimeout.value_or(kDefaultFcgiTimeout); }
  std::size_t maxMessageBytes() const { return MaxMessageBytes.value_or(kDefaultMaxMessageBytes); }
  std::size_t maxRequestBytes() const { return MaxRequestBytes.value_or(kDefaultMaxRequestBytes); }
  std::string clusterName() const { return ClusterName.value_or(std::string(kDefaultClusterName)); }
  bool anySet() const {
    return FcgiTimeout || MaxMessageBytes || MaxRequestBytes || ClusterRedis || ClusterName || ClusterPassword;
  }
};

// Whether `name` is the element of a setting.
bool IsSettingElement(std::string_view name);
// Stores the element's text in its field; returns the error text when the
// value is not one the setting takes.
std::optional<std::string> SetSetting(Settings& settings, std::string_view name, std::string_view value);

// The set fields as the start-up log shows them: "&{Name:value ...}".
std::string ToString(const Settings& settings);

}  // namespace wsgate::proxy
