#pragma once
// Settings beyond the basic configuration: each is an optional element of the
// same file, and each has a default that applies while it is absent. Every
// setting is one row of kSettingTable (setting_table.h), which parses, prints
// and gives the defaults; a field here without its row does nothing. Written
// once at start-up, read-only afterwards: safe to read from any thread.
#include "proxy/config/setting_kinds.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

struct Settings {
  std::optional<std::chrono::milliseconds> FcgiTimeout;
  std::optional<std::size_t> MaxMessageBytes;
  std::optional<std::size_t> MaxRequestBytes;
  std::optional<std::size_t> ClientQueueBytes;
  std::optional<std::size_t> SubscriberQueueBytes;
  std::optional<std::string> AdminPassword;
  std::optional<std::size_t> MaxControlConnections;
  std::optional<std::string> MetricsServer;  // host:port of /healthz and /metrics
  std::optional<std::string> EventsChannel;
  std::optional<FcgiEvents> FcgiEventCalls;
  std::optional<ForwardHeaderList> ForwardHeaders;
  std::optional<std::vector<platform::IpBlock>> TrustedProxies;
  std::optional<bool> WelcomeMessage;
  std::optional<std::string> TlsCertFile;  // PEM certificate chain of the HTTP listener
  std::optional<std::string> TlsKeyFile;   // PEM private key of that certificate
  std::optional<bool> FcgiKeepConn;
  std::optional<std::size_t> FcgiMaxConns;
  std::optional<std::string> ClusterRedis;  // host:port or a Unix socket path
  std::optional<std::string> ClusterName;
  std::optional<std::string> ClusterPassword;

  // The value, or the row's default while the element is absent.
  std::chrono::milliseconds fcgiTimeout() const;
  std::size_t maxMessageBytes() const;
  std::size_t maxRequestBytes() const;
  std::size_t clientQueueBytes() const;
  std::size_t subscriberQueueBytes() const;
  std::size_t maxControlConnections() const;
  FcgiEvents fcgiEvents() const;
  bool welcomeMessage() const;
  bool fcgiKeepConn() const;
  std::size_t fcgiMaxConns() const;
  std::string clusterName() const;

  // Whether any setting is set.
  bool anySet() const;
  bool tls() const { return TlsCertFile && TlsKeyFile; }
};

// Whether `name` is the element of a setting.
bool IsSettingElement(std::string_view name);
// Stores the element's text in its field; returns the error text when the
// value is not one the setting takes.
std::optional<std::string> SetSetting(Settings& settings, std::string_view name, std::string_view value);

// The set fields as the start-up log shows them: "&{Name:value ...}".
std::string ToString(const Settings& settings);

// The settings that only go in pairs: the error text when one is set without the other.
std::optional<std::string> CheckSettingPairs(const Settings& settings);

}  // namespace wsgate::proxy
