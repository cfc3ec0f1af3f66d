#pragma once
// Every setting as one row: its element, its field, the kind of value it
// takes (parser with bounds, printer), whether it is a secret, its default,
// whether a reload may change it, the element it must come with and the one
// it must not. Parsing,
// the "read settings" line, the pairs check and the defaults the layers use
// all come from here; a new setting is a field of Settings and one row.
// Constant data: safe from any thread.
#include "proxy/config/settings.h"
#include "redis/parse.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace wsgate::proxy {

using namespace std::chrono_literals;

template <typename Kind>
struct SettingRow {
  using Value = typename Kind::Value;
  std::string_view element;  // the XML element, a child of the root
  std::string_view shownAs;  // its name on the "read settings" line
  std::optional<Value> Settings::*field;
  Kind kind{};
  // What applies while the element is absent; without it the setting is off then.
  std::optional<typename Kind::Default> fallback{};
  bool secret = false;             // shown as *** and never logged
  bool reloadable = false;         // whether a reload may change it in a running service
  std::string_view goesWith{};     // the element it is only valid with, if any
  std::string_view goesWithWhy{};  // the reason, ending the error text
  std::string_view excludes{};     // the element it is not valid with, if any
  std::string_view excludesWhy{};  // the reason, ending the error text
};

// The rows in the order of the "read settings" line.
inline constexpr std::tuple kSettingTable{
    // The time limit of each step of a FastCGI exchange, as nginx's fastcgi timeouts.
    SettingRow<Duration>{.element = "fcgi_timeout", .shownAs = "FcgiTimeout", .field = &Settings::FcgiTimeout,
                         .kind = {.max = 24h}, .fallback = 60s, .reloadable = true},
    // The largest WebSocket message taken: small enough that its event, at
    // the encoder's worst, fits a subscriber's queue (checked below).
    SettingRow<Size>{.element = "max_message_bytes", .shownAs = "MaxMessageBytes", .field = &Settings::MaxMessageBytes,
                     .fallback = std::size_t{1} << 20, .reloadable = true},
    // The largest control request taken; as large as one bulk argument may be.
    SettingRow<Size>{.element = "max_request_bytes", .shownAs = "MaxRequestBytes", .field = &Settings::MaxRequestBytes,
                     .fallback = static_cast<std::size_t>(redis::kMaxBulkLength), .reloadable = true},
    // What may wait for a WebSocket client before it counts as too slow.
    SettingRow<Size>{.element = "client_queue_bytes", .shownAs = "ClientQueueBytes",
                     .field = &Settings::ClientQueueBytes, .fallback = std::size_t{1} << 20, .reloadable = true},
    // What may wait for a control subscriber before it counts as too slow, as
    // redis-server's pub/sub output-buffer limit.
    SettingRow<Size>{.element = "subscriber_queue_bytes", .shownAs = "SubscriberQueueBytes",
                     .field = &Settings::SubscriberQueueBytes, .fallback = std::size_t{32} << 20, .reloadable = true},
    // What one client's events may hold in the subscribers' queues before
    // that client, not a subscriber, is closed: a quarter of a subscriber's queue.
    SettingRow<Size>{.element = "client_event_bytes", .shownAs = "ClientEventBytes",
                     .field = &Settings::ClientEventBytes, .fallback = std::size_t{8} << 20, .reloadable = true},
    // Without it the control port asks for none, as redis-server without
    // requirepass. A restart changes it: the open connections were admitted
    // under the password they gave, or under none.
    SettingRow<Text>{.element = "admin_password", .shownAs = "AdminPassword", .field = &Settings::AdminPassword,
                     .kind = {.expected = "a password of at least one character"}, .secret = true},
    // The control connections open at once, as redis-server's maxclients: one
    // past it is refused. The bound is more than one host's descriptors.
    SettingRow<Count>{.element = "max_control_connections", .shownAs = "MaxControlConnections",
                      .field = &Settings::MaxControlConnections, .kind = {.max = 1u << 20}, .fallback = 10000,
                      .reloadable = true},
    SettingRow<Text>{.element = "metrics_server", .shownAs = "MetricsServer", .field = &Settings::MetricsServer,
                     .kind = {.expected = "host:port or :port, as 127.0.0.1:9100", .accepts = IsListenAddress}},
    SettingRow<Text>{.element = "events_channel", .shownAs = "EventsChannel", .field = &Settings::EventsChannel,
                     .kind = {.expected = "a channel name"}, .reloadable = true},
    // The application is told of neither unless asked.
    SettingRow<FcgiEventList>{.element = "fcgi_events", .shownAs = "FcgiEvents", .field = &Settings::FcgiEventCalls,
                              .fallback = FcgiEvents{}, .reloadable = true},
    SettingRow<HeaderNames>{.element = "forward_headers", .shownAs = "ForwardHeaders",
                            .field = &Settings::ForwardHeaders, .reloadable = true},
    SettingRow<IpBlocks>{.element = "trusted_proxies", .shownAs = "TrustedProxies", .field = &Settings::TrustedProxies,
                         .reloadable = true},
    SettingRow<Switch>{.element = "welcome_message", .shownAs = "WelcomeMessage", .field = &Settings::WelcomeMessage,
                       .fallback = false, .reloadable = true},
    SettingRow<Text>{.element = "tls_cert_file", .shownAs = "TlsCertFile", .field = &Settings::TlsCertFile,
                     .kind = {.expected = "the path of a PEM file"}, .reloadable = true, .goesWith = "tls_key_file",
                     .goesWithWhy = "TLS needs both"},
    SettingRow<Text>{.element = "tls_key_file", .shownAs = "TlsKeyFile", .field = &Settings::TlsKeyFile,
                     .kind = {.expected = "the path of a PEM file"}, .reloadable = true, .goesWith = "tls_cert_file",
                     .goesWithWhy = "TLS needs both"},
    // A connection per message unless asked: not every application keeps them.
    SettingRow<Switch>{.element = "fcgi_keep_conn", .shownAs = "FcgiKeepConn", .field = &Settings::FcgiKeepConn,
                       .fallback = false},
    // The FastCGI connections one node keeps open at most when they are kept;
    // the bound is more than one host's ephemeral ports.
    SettingRow<Count>{.element = "fcgi_max_conns", .shownAs = "FcgiMaxConns", .field = &Settings::FcgiMaxConns,
                      .kind = {.max = 65536}, .fallback = 64},
    SettingRow<Text>{.element = "cluster_redis", .shownAs = "ClusterRedis", .field = &Settings::ClusterRedis,
                     .kind = {.expected = "host:port or the absolute path of a Unix socket", .accepts = IsRedisAddress}},
    // It prefixes every Redis key and channel the nodes use, hence the bound.
    SettingRow<Name>{.element = "cluster_name", .shownAs = "ClusterName", .field = &Settings::ClusterName,
                     .kind = {.maxBytes = 200}, .fallback = "wsgate"},
    SettingRow<Text>{.element = "cluster_password", .shownAs = "ClusterPassword",
                     .field = &Settings::ClusterPassword, .kind = {.expected = "a password of at least one character"},
                     .secret = true},
    // The entries each cluster stream keeps: how far a node may fall behind,
    // or be away, and still catch up without loss.
    SettingRow<Count>{.element = "cluster_stream_length", .shownAs = "ClusterStreamLength",
                      .field = &Settings::ClusterStreamLength, .kind = {.max = 100000000}, .fallback = 100000},
    // How long a reply from the cluster's Redis may take before the link counts as down.
    SettingRow<Duration>{.element = "cluster_timeout", .shownAs = "ClusterTimeout", .field = &Settings::ClusterTimeout,
                         .kind = {.max = 1h}, .fallback = 5s},
    // The master is either named by cluster_redis or asked of the sentinels, by its name.
    SettingRow<AddressList>{.element = "cluster_sentinels", .shownAs = "ClusterSentinels",
                            .field = &Settings::ClusterSentinels, .goesWith = "cluster_master_name",
                            .goesWithWhy = "the sentinels are asked for the master by its name",
                            .excludes = "cluster_redis",
                            .excludesWhy = "the master is named or asked of the sentinels, not both"},
    SettingRow<Text>{.element = "cluster_master_name", .shownAs = "ClusterMasterName",
                     .field = &Settings::ClusterMasterName,
                     .kind = {.expected = "a master's name as the sentinels know it, without blanks",
                              .accepts = IsSentinelMasterName},
                     .goesWith = "cluster_sentinels", .goesWithWhy = "it is the name the sentinels are asked for"},
    SettingRow<Text>{.element = "cluster_sentinel_password", .shownAs = "ClusterSentinelPassword",
                     .field = &Settings::ClusterSentinelPassword,
                     .kind = {.expected = "a password of at least one character"}, .secret = true,
                     .goesWith = "cluster_sentinels", .goesWithWhy = "it is the sentinels' password"},
    // Without it, whoever can publish on the cluster's Redis acts on every node's clients.
    SettingRow<TokenSecret>{.element = "cluster_secret", .shownAs = "ClusterSecret", .field = &Settings::ClusterSecret,
                            .secret = true},
    // Off unless asked: a peer's deflate costs CPU for every message.
    SettingRow<Switch>{.element = "compression", .shownAs = "Compression", .field = &Settings::Compression,
                       .fallback = false, .reloadable = true},
    // Small, for the deflate state is made per message; what a typical JSON
    // push gains from a larger window is little.
    SettingRow<Count>{.element = "compression_window_bits", .shownAs = "CompressionWindowBits",
                      .field = &Settings::CompressionWindowBits, .kind = {.min = 8, .max = 15}, .fallback = 10,
                      .reloadable = true},
    // Shorter messages gain too little from compression to pay for it.
    SettingRow<Size>{.element = "compression_min_bytes", .shownAs = "CompressionMinBytes",
                     .field = &Settings::CompressionMinBytes, .fallback = std::size_t{256}, .reloadable = true},
    // The groups one client may be in at once: each membership costs memory
    // on the node and a line in what it keeps in Redis.
    SettingRow<Count>{.element = "max_groups_per_client", .shownAs = "MaxGroupsPerClient",
                      .field = &Settings::MaxGroupsPerClient, .kind = {.max = 10000}, .fallback = 64,
                      .reloadable = true},
    // The bounds below keep one client, one address or one control connection
    // from taking what the others need; each is off unless set. A rate above
    // what one connection can carry is no limit, hence the bound.
    SettingRow<Count>{.element = "client_message_rate", .shownAs = "ClientMessageRate",
                      .field = &Settings::ClientMessageRate, .kind = {.max = 1000000}, .reloadable = true},
    SettingRow<Count>{.element = "client_message_burst", .shownAs = "ClientMessageBurst",
                      .field = &Settings::ClientMessageBurst, .kind = {.max = 1000000}, .reloadable = true,
                      .goesWith = "client_message_rate", .goesWithWhy = "a burst is of a rate"},
    SettingRow<Count>{.element = "max_clients", .shownAs = "MaxClients", .field = &Settings::MaxClients,
                      .kind = {.max = 100000000}, .reloadable = true},
    SettingRow<Count>{.element = "max_clients_per_ip", .shownAs = "MaxClientsPerIp",
                      .field = &Settings::MaxClientsPerIp, .kind = {.max = 100000000}, .reloadable = true},
    SettingRow<Count>{.element = "max_subscriptions", .shownAs = "MaxSubscriptions",
                      .field = &Settings::MaxSubscriptions, .kind = {.max = 100000000}, .reloadable = true},
    // The application is asked about each handshake only when it says it wants to be.
    SettingRow<Switch>{.element = "fcgi_authorize", .shownAs = "FcgiAuthorize", .field = &Settings::FcgiAuthorize,
                       .fallback = false, .reloadable = true},
    // With a key, a handshake must carry a token signed with it; without one, the client's word is taken.
    SettingRow<TokenSecret>{.element = "client_token_secret", .shownAs = "ClientTokenSecret",
                            .field = &Settings::ClientTokenSecret, .secret = true, .reloadable = true},
    SettingRow<TokenPublicKey>{.element = "client_token_public_key", .shownAs = "ClientTokenPublicKey",
                               .field = &Settings::ClientTokenPublicKey, .reloadable = true},
    SettingRow<Text>{.element = "client_token_audience", .shownAs = "ClientTokenAudience",
                     .field = &Settings::ClientTokenAudience,
                     .kind = {.expected = "printable ASCII without quotes or backslashes", .accepts = IsPlainClaimText},
                     .reloadable = true},
    SettingRow<Text>{.element = "client_token_issuer", .shownAs = "ClientTokenIssuer",
                     .field = &Settings::ClientTokenIssuer, .kind = {.expected = "the issuer tokens must name"},
                     .reloadable = true},
    // Off, close frames carry no reason where they never did, which clients may rely on.
    SettingRow<Switch>{.element = "close_reasons", .shownAs = "CloseReasons", .field = &Settings::CloseReasons,
                       .fallback = false, .reloadable = true},
    // Everybody at once unless asked, so that a stop takes no longer than it
    // did; past an hour a stop is better made by moving the clients away.
    SettingRow<Count>{.element = "stop_spread_seconds", .shownAs = "StopSpreadSeconds",
                      .field = &Settings::StopSpreadSeconds, .kind = {.min = 0, .max = 3600}, .fallback = 0,
                      .reloadable = true},
    // Every line unless asked: the log as it is without the setting.
    SettingRow<LogLevelWord>{.element = "log_level", .shownAs = "LogLevel", .field = &Settings::LogMinLevel,
                             .kind = {.words = platform::kLogLevelNames}, .fallback = platform::LogLevel::Debug,
                             .reloadable = true},
    SettingRow<LogFormatWord>{.element = "log_format", .shownAs = "LogFormat", .field = &Settings::LogLineFormat,
                              .kind = {.words = platform::kLogFormatNames}, .fallback = platform::LogFormat::Text,
                              .reloadable = true},
};

// Calls `visit` with each row in table order.
template <typename Visit>
void ForEachSettingRow(Visit&& visit) {
  std::apply([&](const auto&... row) { (visit(row), ...); }, kSettingTable);
}

// Calls `visit` with each row in table order until it returns true; whether one did.
template <typename Visit>
bool AnySettingRow(Visit&& visit) {
  return std::apply([&](const auto&... row) { return (visit(row) || ...); }, kSettingTable);
}

// The row of `Field`, found when compiling.
template <auto Field, std::size_t Index = 0>
constexpr const auto& SettingRowOf() {
  static_assert(Index < std::tuple_size_v<decltype(kSettingTable)>, "the field has no row in kSettingTable");
  constexpr const auto& row = std::get<Index>(kSettingTable);
  if constexpr (std::is_same_v<decltype(row.field), decltype(Field)>) {
    if constexpr (row.field == Field) {
      return row;
    } else {
      return SettingRowOf<Field, Index + 1>();
    }
  } else {
    return SettingRowOf<Field, Index + 1>();
  }
}

// The setting's value, or its row's default while it is absent.
template <auto Field>
auto SettingValue(const Settings& settings) {
  constexpr const auto& row = SettingRowOf<Field>();
  using Value = typename std::remove_cvref_t<decltype(row)>::Value;
  static_assert(row.fallback.has_value(), "the setting has no default: read its field");
  const std::optional<Value>& set = settings.*Field;
  return set ? *set : Value(*row.fallback);
}

// What one byte of a message may become in its event: \u00XX, \ufffd, \u003c.
inline constexpr std::size_t kEventBytesPerMessageByte = 6;
// The most the rest of an event adds: its upgrade request's target (1 MiB at
// most) in vars and uuid, escaped at worst.
inline constexpr std::size_t kEventRequestBytes = 8u << 20;
// One client alone cannot make a subscriber that reads pass its queue: its
// backlog, and then one more event of the largest message.
static_assert(*SettingRowOf<&Settings::ClientEventBytes>().fallback +
                  kEventBytesPerMessageByte * *SettingRowOf<&Settings::MaxMessageBytes>().fallback +
                  kEventRequestBytes <=
              *SettingRowOf<&Settings::SubscriberQueueBytes>().fallback);

}  // namespace wsgate::proxy
