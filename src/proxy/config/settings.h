#pragma once
// Settings beyond the basic configuration: each is an optional element of the
// same file, and each has a default that applies while it is absent. Every
// setting is one row of kSettingTable (setting_table.h), which parses, prints
// and gives the defaults; a field here without its row does nothing. Written
// once at start-up, read-only afterwards: safe to read from any thread.
#include "proxy/config/setting_kinds.h"
#include "proxy/config/token_keys.h"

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
  std::optional<std::size_t> ClientEventBytes;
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
  std::optional<std::size_t> ClusterStreamLength;
  std::optional<std::chrono::milliseconds> ClusterTimeout;
  std::optional<std::vector<std::string>> ClusterSentinels;  // host:port of each sentinel
  std::optional<std::string> ClusterMasterName;              // the master's name for the sentinels
  std::optional<std::string> ClusterSentinelPassword;
  std::optional<std::string> ClusterSecret;  // the HMAC key of the nodes' envelopes
  std::optional<bool> Compression;  // permessage-deflate
  std::optional<std::size_t> CompressionWindowBits;
  std::optional<std::size_t> CompressionMinBytes;
  std::optional<std::size_t> MaxGroupsPerClient;
  std::optional<std::size_t> ClientMessageRate;   // messages per second of one client
  std::optional<std::size_t> ClientMessageBurst;  // messages one client may send at once
  std::optional<std::size_t> MaxClients;
  std::optional<std::size_t> MaxClientsPerIp;
  std::optional<std::size_t> MaxSubscriptions;  // channels of one control connection
  std::optional<bool> FcgiAuthorize;
  std::optional<std::string> ClientTokenSecret;  // the HS256 secret's bytes, however it was given
  std::optional<PublicKeyFile> ClientTokenPublicKey;
  std::optional<std::string> ClientTokenAudience;
  std::optional<std::string> ClientTokenIssuer;
  std::optional<bool> CloseReasons;
  std::optional<std::size_t> StopSpreadSeconds;  // over which a SIGTERM closes the clients
  std::optional<platform::LogLevel> LogMinLevel;
  std::optional<platform::LogFormat> LogLineFormat;

  // The value, or the row's default while the element is absent.
  std::chrono::milliseconds fcgiTimeout() const;
  std::size_t maxMessageBytes() const;
  std::size_t maxRequestBytes() const;
  std::size_t clientQueueBytes() const;
  std::size_t subscriberQueueBytes() const;
  std::size_t clientEventBytes() const;
  std::size_t maxControlConnections() const;
  FcgiEvents fcgiEvents() const;
  bool welcomeMessage() const;
  bool fcgiKeepConn() const;
  std::size_t fcgiMaxConns() const;
  std::string clusterName() const;
  std::size_t clusterStreamLength() const;
  std::chrono::milliseconds clusterTimeout() const;
  bool compression() const;
  std::size_t compressionWindowBits() const;
  std::size_t compressionMinBytes() const;
  std::size_t maxGroupsPerClient() const;
  bool fcgiAuthorize() const;
  // The burst of the message rate: the rate itself unless set.
  std::size_t clientMessageBurst() const { return ClientMessageBurst.value_or(ClientMessageRate.value_or(0)); }
  bool closeReasons() const;
  std::size_t stopSpreadSeconds() const;
  platform::LogLevel logLevel() const;
  platform::LogFormat logFormat() const;

  // Whether any setting is set.
  bool anySet() const;
  bool tls() const { return TlsCertFile && TlsKeyFile; }
  // Whether the process is a node of a cluster: its Redis named, or found through sentinels.
  bool cluster() const { return ClusterRedis || ClusterSentinels; }
};

// Whether `name` is the element of a setting.
bool IsSettingElement(std::string_view name);
// Stores the element's text in its field; returns the error text when the
// value is not one the setting takes.
std::optional<std::string> SetSetting(Settings& settings, std::string_view name, std::string_view value);

// The set fields as the start-up log shows them: "&{Name:value ...}".
std::string ToString(const Settings& settings);

// The settings that only go in pairs, and those that exclude each other: the
// error text when one is set without its pair, or with what it excludes.
std::optional<std::string> CheckSettingPairs(const Settings& settings);

}  // namespace wsgate::proxy
