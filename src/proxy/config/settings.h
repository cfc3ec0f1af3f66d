#pragma once
// Settings beyond the basic configuration: each is an optional element of the
// same file, and each has a default that applies while it is absent.
#include "platform/ip_block.h"
#include "proxy/config/forward_headers.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

using namespace std::chrono_literals;

// The time limit of each step of a FastCGI exchange, as nginx's fastcgi timeouts.
inline constexpr std::chrono::milliseconds kDefaultFcgiTimeout = 60s;
// The largest WebSocket message taken: small enough that its event, at the
// encoder's worst (six bytes for each byte), fits a subscriber's queue.
inline constexpr std::size_t kDefaultMaxMessageBytes = 1u << 20;
// The largest control request taken; as large as one bulk argument may be.
inline constexpr std::size_t kDefaultMaxRequestBytes = 512u << 20;
// What may wait for a WebSocket client before it counts as too slow.
inline constexpr std::size_t kDefaultClientQueueBytes = 1u << 20;
// What may wait for a control subscriber before it counts as too slow, as
// redis-server's pub/sub output-buffer limit.
inline constexpr std::size_t kDefaultSubscriberQueueBytes = 32u << 20;
// What one client's events may hold in the subscribers' queues before that
// client, not a subscriber, is closed: a quarter of a subscriber's queue.
inline constexpr std::size_t kDefaultClientEventBytes = 8u << 20;
// What one byte of a message may become in its event: \u00XX, \ufffd, \u003c.
inline constexpr std::size_t kEventBytesPerMessageByte = 6;
// The most the rest of an event adds: its upgrade request's target (1 MiB at
// most) in vars and uuid, escaped at worst.
inline constexpr std::size_t kEventRequestBytes = 8u << 20;
// One client alone cannot make a subscriber that reads pass its queue: its
// backlog, and then one more event of the largest message.
static_assert(kDefaultClientEventBytes + kEventBytesPerMessageByte * kDefaultMaxMessageBytes + kEventRequestBytes <=
              kDefaultSubscriberQueueBytes);
// FastCGI connections one node keeps open at most when they are kept.
inline constexpr std::size_t kDefaultFcgiMaxConns = 64;
// The largest fcgi_max_conns taken: more than one host's ephemeral ports.
inline constexpr std::size_t kMaxFcgiMaxConns = 65536;

// Which of a client's connect and disconnect the FastCGI application is told of.
struct FcgiEvents {
  bool Connect = false;
  bool Disconnect = false;
};

// The cluster whose nodes share one Redis server, when no name is given.
inline constexpr std::string_view kDefaultClusterName = "wsgate";
// The longest cluster name: it is a prefix of every Redis key and channel the nodes use.
inline constexpr std::size_t kMaxClusterNameBytes = 200;

struct Settings {
  std::optional<std::chrono::milliseconds> FcgiTimeout;   // fcgi_timeout
  std::optional<std::size_t> MaxMessageBytes;             // max_message_bytes
  std::optional<std::size_t> MaxRequestBytes;             // max_request_bytes
  std::optional<std::size_t> ClientQueueBytes;            // client_queue_bytes
  std::optional<std::size_t> SubscriberQueueBytes;        // subscriber_queue_bytes
  std::optional<std::size_t> ClientEventBytes;            // client_event_bytes
  std::optional<std::string> AdminPassword;               // admin_password
  std::optional<std::string> MetricsServer;               // metrics_server: host:port of /healthz and /metrics
  std::optional<std::string> EventsChannel;               // events_channel
  std::optional<FcgiEvents> FcgiEventCalls;               // fcgi_events
  std::optional<ForwardHeaderList> ForwardHeaders;        // forward_headers
  std::optional<std::vector<platform::IpBlock>> TrustedProxies;  // trusted_proxies
  std::optional<bool> WelcomeMessage;                     // welcome_message
  std::optional<std::string> TlsCertFile;                 // tls_cert_file: PEM certificate chain of the HTTP listener
  std::optional<std::string> TlsKeyFile;                  // tls_key_file: PEM private key of that certificate
  std::optional<bool> FcgiKeepConn;                       // fcgi_keep_conn
  std::optional<std::size_t> FcgiMaxConns;                // fcgi_max_conns
  std::optional<std::string> ClusterRedis;                // cluster_redis: host:port or a Unix socket path
  std::optional<std::string> ClusterName;                 // cluster_name
  std::optional<std::string> ClusterPassword;             // cluster_password; a secret

  std::chrono::milliseconds fcgiTimeout() const { return FcgiTimeout.value_or(kDefaultFcgiTimeout); }
  std::size_t maxMessageBytes() const { return MaxMessageBytes.value_or(kDefaultMaxMessageBytes); }
  std::size_t maxRequestBytes() const { return MaxRequestBytes.value_or(kDefaultMaxRequestBytes); }
  std::size_t clientQueueBytes() const { return ClientQueueBytes.value_or(kDefaultClientQueueBytes); }
  std::size_t subscriberQueueBytes() const { return SubscriberQueueBytes.value_or(kDefaultSubscriberQueueBytes); }
  std::size_t clientEventBytes() const { return ClientEventBytes.value_or(kDefaultClientEventBytes); }
  FcgiEvents fcgiEvents() const { return FcgiEventCalls.value_or(FcgiEvents{}); }
  bool welcomeMessage() const { return WelcomeMessage.value_or(false); }
  bool fcgiKeepConn() const { return FcgiKeepConn.value_or(false); }
  std::size_t fcgiMaxConns() const { return FcgiMaxConns.value_or(kDefaultFcgiMaxConns); }
  std::string clusterName() const { return ClusterName.value_or(std::string(kDefaultClusterName)); }
  bool anySet() const {
    return FcgiTimeout || MaxMessageBytes || MaxRequestBytes || ClientQueueBytes || SubscriberQueueBytes ||
           ClientEventBytes || AdminPassword || MetricsServer || EventsChannel || FcgiEventCalls || ForwardHeaders || TrustedProxies ||
           WelcomeMessage || TlsCertFile || TlsKeyFile || FcgiKeepConn || FcgiMaxConns || ClusterRedis ||
           ClusterName || ClusterPassword;
  }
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
