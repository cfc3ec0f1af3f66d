#include "proxy/config/setting_table.h"
#include "platform/json.h"
#include "proxy/config/settings.h"
#include "proxy/config/xml_decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace wsgate::proxy {
namespace {

struct ValueCase {
  const char* name;
  const char* value;
  const char* shown;  // ToString of the result, or nullptr when refused
};

// What the refusal of a value of `name` says is expected.
std::string help(std::string_view name) {
  if (name == "fcgi_timeout" || name == "cluster_timeout")
    return "a positive number of seconds, or with a unit: 500ms, 30s, 2m";
  if (name == "admin_password" || name == "cluster_password") return "a password of at least one character";
  if (name == "cluster_redis") return "host:port or the absolute path of a Unix socket";
  if (name == "cluster_name") return "a name of 1 to 200 bytes";
  if (name == "metrics_server") return "host:port or :port, as 127.0.0.1:9100";
  if (name == "tls_cert_file" || name == "tls_key_file") return "the path of a PEM file";
  if (name == "events_channel") return "a channel name";
  if (name == "fcgi_events") return "a comma-separated list of connect, disconnect";
  if (name == "fcgi_keep_conn" || name == "welcome_message" || name == "compression" || name == "close_reasons")
    return "on or off";
  if (name == "compression_window_bits") return "a number from 8 to 15";
  if (name == "log_level") return "one of debug, info, warn, error";
  if (name == "log_format") return "one of text, json";
  if (name == "client_token_audience") return "printable ASCII without quotes or backslashes";
  if (name == "client_token_issuer") return "the issuer tokens must name";
  if (name == "fcgi_max_conns") return "a positive number, at most 65536";
  if (name == "cluster_stream_length") return "a positive number, at most 100000000";
  if (name == "stop_spread_seconds") return "a number from 0 to 3600";
  return "a positive number of bytes, or with a unit: 64k, 16m, 1g";
}

TEST(Settings, ValuesTakenOrRefused) {
  const ValueCase cases[] = {
      {"fcgi_timeout", "60", "&{FcgiTimeout:60000ms}"},
      {"fcgi_timeout", "500ms", "&{FcgiTimeout:500ms}"},
      {"fcgi_timeout", "30s", "&{FcgiTimeout:30000ms}"},
      {"fcgi_timeout", "2m", "&{FcgiTimeout:120000ms}"},
      {"fcgi_timeout", "0", nullptr},
      {"fcgi_timeout", "-1", nullptr},
      {"fcgi_timeout", " 5", nullptr},
      {"fcgi_timeout", "5h", nullptr},
      {"fcgi_timeout", "999999999999", nullptr},
      {"fcgi_timeout", "1440m", "&{FcgiTimeout:86400000ms}"},
      {"fcgi_timeout", "1441m", nullptr},
      {"fcgi_timeout", "60 s", nullptr},
      {"fcgi_timeout", "60S", nullptr},
      {"max_message_bytes", "1024", "&{MaxMessageBytes:1024}"},
      {"max_message_bytes", "64k", "&{MaxMessageBytes:65536}"},
      {"max_message_bytes", "16m", "&{MaxMessageBytes:16777216}"},
      {"max_request_bytes", "1g", "&{MaxRequestBytes:1073741824}"},
      {"client_event_bytes", "4m", "&{ClientEventBytes:4194304}"},
      {"client_event_bytes", "0", nullptr},
      {"max_request_bytes", "", nullptr},
      {"max_request_bytes", "1.5m", nullptr},
      {"max_request_bytes", "99999999999999999999", nullptr},
      {"max_request_bytes", "18446744073709551615g", nullptr},
      {"max_request_bytes", "0", nullptr},
      {"max_request_bytes", "1K", nullptr},
      {"client_queue_bytes", "4m", "&{ClientQueueBytes:4194304}"},
      {"client_queue_bytes", "-4m", nullptr},
      {"subscriber_queue_bytes", "64m", "&{SubscriberQueueBytes:67108864}"},
      {"subscriber_queue_bytes", "1t", nullptr},
      {"admin_password", "s3cret", "&{AdminPassword:***}"},
      {"admin_password", "", nullptr},
      {"admin_password", " spaced \n", "&{AdminPassword:***}"},
      {"events_channel", "presence", "&{EventsChannel:presence}"},
      {"events_channel", "", nullptr},
      {"fcgi_events", "connect", "&{FcgiEvents:connect}"},
      {"fcgi_events", "disconnect,connect", "&{FcgiEvents:connect,disconnect}"},
      {"fcgi_events", "", nullptr},
      {"fcgi_events", "connect,connect", nullptr},
      {"fcgi_events", "connect,start", nullptr},
      {"welcome_message", "on", "&{WelcomeMessage:true}"},
      {"welcome_message", "ON", nullptr},
      {"metrics_server", "127.0.0.1:9100", "&{MetricsServer:127.0.0.1:9100}"},
      {"metrics_server", ":9100", "&{MetricsServer::9100}"},
      {"metrics_server", "[::1]:9100", "&{MetricsServer:[::1]:9100}"},
      {"metrics_server", "9100", nullptr},
      {"metrics_server", "localhost:", nullptr},
      {"metrics_server", "localhost:0", nullptr},
      {"metrics_server", "localhost:65536", nullptr},
      {"metrics_server", "localhost:http", nullptr},
      {"tls_cert_file", "/etc/wsgate/cert.pem", "&{TlsCertFile:/etc/wsgate/cert.pem}"},
      {"tls_cert_file", "", nullptr},
      {"tls_key_file", "key.pem", "&{TlsKeyFile:key.pem}"},
      {"tls_key_file", "", nullptr},
      {"fcgi_keep_conn", "on", "&{FcgiKeepConn:true}"},
      {"fcgi_keep_conn", "off", "&{FcgiKeepConn:false}"},
      {"fcgi_keep_conn", "yes", nullptr},
      {"fcgi_max_conns", "1", "&{FcgiMaxConns:1}"},
      {"fcgi_max_conns", "65536", "&{FcgiMaxConns:65536}"},
      {"fcgi_max_conns", "0", nullptr},
      {"fcgi_max_conns", "65537", nullptr},
      {"fcgi_max_conns", "8k", nullptr},
      {"cluster_redis", "127.0.0.1:6379", "&{ClusterRedis:127.0.0.1:6379}"},
      {"cluster_redis", "/run/redis/redis.sock", "&{ClusterRedis:/run/redis/redis.sock}"},
      {"cluster_redis", "/", nullptr},
      {"cluster_redis", ":6379", nullptr},
      {"cluster_redis", "redis", nullptr},
      {"cluster_redis", "redis:0", nullptr},
      {"cluster_name", "shop", "&{ClusterName:shop}"},
      {"cluster_name", "", nullptr},
      {"cluster_password", "s3cret", "&{ClusterPassword:***}"},
      {"cluster_password", "", nullptr},
      {"cluster_stream_length", "100", "&{ClusterStreamLength:100}"},
      {"cluster_stream_length", "0", nullptr},
      {"cluster_stream_length", "100000001", nullptr},
      {"cluster_timeout", "2s", "&{ClusterTimeout:2000ms}"},
      {"cluster_timeout", "2h", nullptr},
      {"cluster_timeout", "soon", nullptr},
      {"compression", "on", "&{Compression:true}"},
      {"compression", "off", "&{Compression:false}"},
      {"compression", "deflate", nullptr},
      {"compression_window_bits", "8", "&{CompressionWindowBits:8}"},
      {"compression_window_bits", "15", "&{CompressionWindowBits:15}"},
      {"compression_window_bits", "7", nullptr},
      {"compression_window_bits", "16", nullptr},
      {"compression_window_bits", "0", nullptr},
      {"compression_window_bits", "10k", nullptr},
      {"compression_min_bytes", "1", "&{CompressionMinBytes:1}"},
      {"compression_min_bytes", "4k", "&{CompressionMinBytes:4096}"},
      {"compression_min_bytes", "0", nullptr},
      {"client_token_secret", "0123456789abcdef0123456789abcdef", "&{ClientTokenSecret:***}"},
      {"client_token_audience", "https://app.example/ws", "&{ClientTokenAudience:https://app.example/ws}"},
      {"client_token_audience", "", nullptr},
      {"client_token_audience", "say \"hi\"", nullptr},
      {"client_token_audience", "back\\slash", nullptr},
      {"client_token_audience", "caf\xc3\xa9", nullptr},
      {"client_token_issuer", "https://app.example", "&{ClientTokenIssuer:https://app.example}"},
      {"client_token_issuer", "", nullptr},
      {"close_reasons", "on", "&{CloseReasons:true}"},
      {"close_reasons", "yes", nullptr},
      {"stop_spread_seconds", "0", "&{StopSpreadSeconds:0}"},
      {"stop_spread_seconds", "5", "&{StopSpreadSeconds:5}"},
      {"stop_spread_seconds", "3600", "&{StopSpreadSeconds:3600}"},
      {"stop_spread_seconds", "3601", nullptr},
      {"stop_spread_seconds", "-5", nullptr},
      {"stop_spread_seconds", "18446744073709551616", nullptr},
      {"stop_spread_seconds", "99999999999999999999999", nullptr},
      {"stop_spread_seconds", "five", nullptr},
      {"stop_spread_seconds", "5s", nullptr},
      {"stop_spread_seconds", "5.5", nullptr},
      {"stop_spread_seconds", " 5", nullptr},
      {"stop_spread_seconds", "0x10", nullptr},
      {"stop_spread_seconds", "", nullptr},
      {"log_level", "debug", "&{LogLevel:debug}"},
      {"log_level", "info", "&{LogLevel:info}"},
      {"log_level", "warn", "&{LogLevel:warn}"},
      {"log_level", "error", "&{LogLevel:error}"},
      {"log_level", "INFO", nullptr},
      {"log_level", "warning", nullptr},
      {"log_level", " info", nullptr},
      {"log_level", "", nullptr},
      {"log_level", "info\n", nullptr},
      {"log_format", "text", "&{LogFormat:text}"},
      {"log_format", "json", "&{LogFormat:json}"},
      {"log_format", "JSON", nullptr},
      {"log_format", "jsonl", nullptr},
      {"log_format", "", nullptr},
  };
  for (const ValueCase& c : cases) {
    Settings settings;
    const auto error = SetSetting(settings, c.name, c.value);
    if (c.shown) {
      EXPECT_FALSE(error) << c.name << "=" << c.value << ": " << *error;
      EXPECT_EQ(ToString(settings), c.shown) << c.name << "=" << c.value;
    } else {
      ASSERT_TRUE(error) << c.name << "=" << c.value;
      EXPECT_EQ(*error, std::string(c.name) + ": invalid value \"" + c.value + "\"; expected " +
                            help(c.name));
      EXPECT_FALSE(settings.anySet());
    }
  }
}

TEST(Settings, AbsentElementsKeepTheDefaults) {
  ProxyConfig config;
  ASSERT_EQ(DecodeXmlConfig("<c><admin_server>x</admin_server></c>", config), "");
  EXPECT_FALSE(config.Extra.anySet());
  EXPECT_FALSE(config.Extra.tls());
}

TEST(Settings, EachDefaultHoldsUntilItsElementIsSet) {
  using Read = std::string (*)(const Settings&);
  struct DefaultCase {
    const char* element;
    Read read;  // the value the service uses, as text
    const char* absent;
    const char* value;
    const char* set;
  };
  const DefaultCase cases[] = {
      {"fcgi_timeout", [](const Settings& s) { return fmt::format("{}", s.fcgiTimeout().count()); }, "60000", "5",
       "5000"},
      {"max_message_bytes", [](const Settings& s) { return fmt::format("{}", s.maxMessageBytes()); }, "1048576",
       "1k", "1024"},
      {"max_request_bytes", [](const Settings& s) { return fmt::format("{}", s.maxRequestBytes()); }, "536870912",
       "2k", "2048"},
      {"client_queue_bytes", [](const Settings& s) { return fmt::format("{}", s.clientQueueBytes()); }, "1048576",
       "3k", "3072"},
      {"subscriber_queue_bytes", [](const Settings& s) { return fmt::format("{}", s.subscriberQueueBytes()); },
       "33554432", "4k", "4096"},
      {"client_event_bytes", [](const Settings& s) { return fmt::format("{}", s.clientEventBytes()); }, "8388608",
       "5k", "5120"},
      {"fcgi_events",
       [](const Settings& s) { return fmt::format("{},{}", s.fcgiEvents().Connect, s.fcgiEvents().Disconnect); },
       "false,false", "disconnect", "false,true"},
      {"welcome_message", [](const Settings& s) { return fmt::format("{}", s.welcomeMessage()); }, "false", "on",
       "true"},
      {"fcgi_keep_conn", [](const Settings& s) { return fmt::format("{}", s.fcgiKeepConn()); }, "false", "on", "true"},
      {"fcgi_max_conns", [](const Settings& s) { return fmt::format("{}", s.fcgiMaxConns()); }, "64", "7", "7"},
      {"cluster_name", [](const Settings& s) { return s.clusterName(); }, "wsgate", "shop", "shop"},
      {"compression", [](const Settings& s) { return fmt::format("{}", s.compression()); }, "false", "on", "true"},
      {"compression_window_bits", [](const Settings& s) { return fmt::format("{}", s.compressionWindowBits()); },
       "10", "12", "12"},
      {"compression_min_bytes", [](const Settings& s) { return fmt::format("{}", s.compressionMinBytes()); }, "256",
       "1k", "1024"},
      {"stop_spread_seconds", [](const Settings& s) { return fmt::format("{}", s.stopSpreadSeconds()); }, "0", "30",
       "30"},
      {"log_level", [](const Settings& s) { return std::string(platform::NameOf(s.logLevel())); }, "debug", "error",
       "error"},
      {"log_format", [](const Settings& s) { return fmt::format("{}", static_cast<int>(s.logFormat())); }, "0",
       "json", "1"},
  };
  for (const DefaultCase& c : cases) {
    Settings settings;
    EXPECT_EQ(c.read(settings), c.absent) << c.element;
    ASSERT_FALSE(SetSetting(settings, c.element, c.value)) << c.element;
    EXPECT_EQ(c.read(settings), c.set) << c.element;
  }
}

// One value of every setting, in the document's order, which is not the line's.
constexpr std::pair<const char*, const char*> kEverySetting[] = {
    {"cluster_password", "hunter2"},     {"cluster_name", "shop"},
    {"cluster_redis", "/run/r.sock"},    {"fcgi_max_conns", "8"},
    {"fcgi_keep_conn", "on"},            {"tls_key_file", "k.pem"},
    {"tls_cert_file", "c.pem"},          {"welcome_message", "off"},
    {"trusted_proxies", "10.0.0.0/8"},   {"forward_headers", "Cookie,X-App"},
    {"fcgi_events", "connect,disconnect"}, {"events_channel", "presence"},
    {"metrics_server", ":9100"},         {"max_control_connections", "500"},
    {"admin_password", "open sesame"},
    {"subscriber_queue_bytes", "64m"},   {"client_queue_bytes", "4m"},
    {"max_request_bytes", "16m"},        {"max_message_bytes", "1m"},
    {"fcgi_timeout", "2m"},              {"compression_min_bytes", "512"},
    {"compression_window_bits", "12"},   {"compression", "on"},
    {"client_event_bytes", "4m"},
    {"max_groups_per_client", "16"},
    {"client_message_rate", "20"},      {"client_message_burst", "50"},
    {"max_clients", "1000"},            {"max_clients_per_ip", "8"},
    {"max_subscriptions", "100"},       {"fcgi_authorize", "on"},
    {"client_token_secret", "a secret of thirty-two bytes or more"},
    {"client_token_public_key", WSGATE_TEST_DATA "/token_ec_public.pem"},
    {"client_token_audience", "wsgate"}, {"client_token_issuer", "https://app.example"},
    {"close_reasons", "on"},
    {"cluster_stream_length", "5000"},  {"cluster_timeout", "3s"},
    {"stop_spread_seconds", "5"},
    {"log_level", "warn"},               {"log_format", "json"},
    {"cluster_sentinels", "10.0.0.1:26379, sentinel.example:26380"},
    {"cluster_master_name", "shop-master"},
    {"cluster_sentinel_password", "watchword"},
    {"cluster_secret", "the nodes' own key, long enough to be safe"},
};

TEST(Settings, TheLineShowsEverySetFieldInTableOrderAndHidesTheSecrets) {
  Settings settings;
  for (const auto& [name, value] : kEverySetting) ASSERT_FALSE(SetSetting(settings, name, value)) << name;
  const std::string line = ToString(settings);
  EXPECT_EQ(line,
            "&{FcgiTimeout:120000ms MaxMessageBytes:1048576 MaxRequestBytes:16777216 ClientQueueBytes:4194304 "
            "SubscriberQueueBytes:67108864 ClientEventBytes:4194304 AdminPassword:*** MaxControlConnections:500 "
            "MetricsServer::9100 EventsChannel:presence "
            "FcgiEvents:connect,disconnect ForwardHeaders:[Cookie X-App] TrustedProxies:[10.0.0.0/8] "
            "WelcomeMessage:false TlsCertFile:c.pem TlsKeyFile:k.pem FcgiKeepConn:true FcgiMaxConns:8 "
            "ClusterRedis:/run/r.sock ClusterName:shop ClusterPassword:*** ClusterStreamLength:5000 "
            "ClusterTimeout:3000ms ClusterSentinels:[10.0.0.1:26379 sentinel.example:26380] "
            "ClusterMasterName:shop-master ClusterSentinelPassword:*** ClusterSecret:*** Compression:true "
            "CompressionWindowBits:12 CompressionMinBytes:512 MaxGroupsPerClient:16 ClientMessageRate:20 "
            "ClientMessageBurst:50 MaxClients:1000 MaxClientsPerIp:8 MaxSubscriptions:100 FcgiAuthorize:true "
            "ClientTokenSecret:*** ClientTokenPublicKey:" WSGATE_TEST_DATA "/token_ec_public.pem "
            "ClientTokenAudience:wsgate ClientTokenIssuer:https://app.example CloseReasons:true "
            "StopSpreadSeconds:5 LogLevel:warn LogFormat:json}");
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
  EXPECT_EQ(line.find("thirty-two"), std::string::npos);
  EXPECT_EQ(line.find("sesame"), std::string::npos);
  EXPECT_EQ(line.find("watchword"), std::string::npos);
  EXPECT_EQ(line.find("own key"), std::string::npos);
  // Every setting at once names the cluster's Redis twice.
  EXPECT_EQ(CheckSettingPairs(settings).value_or(""),
            "cluster_sentinels is set with cluster_redis: the master is named or asked of the sentinels, not both");
}

TEST(Settings, EveryRowIsItsOwnElementAndMarksTheSet) {
  std::set<std::string_view> elements;
  std::set<std::string_view> shown;
  ForEachSettingRow([&](const auto& row) {
    EXPECT_TRUE(elements.insert(row.element).second) << row.element << " has two rows";
    EXPECT_TRUE(shown.insert(row.shownAs).second) << row.shownAs << " is shown for two rows";
    EXPECT_TRUE(IsSettingElement(row.element));
    EXPECT_EQ(row.goesWith.empty(), row.goesWithWhy.empty()) << row.element;
    if (!row.goesWith.empty()) {
      EXPECT_TRUE(IsSettingElement(row.goesWith)) << row.element;
    }
    EXPECT_EQ(row.excludes.empty(), row.excludesWhy.empty()) << row.element;
    if (!row.excludes.empty()) {
      EXPECT_TRUE(IsSettingElement(row.excludes)) << row.element;
    }
  });
  EXPECT_EQ(elements.size(), std::size(kEverySetting));
  for (const auto& [name, value] : kEverySetting) {
    Settings one;
    ASSERT_FALSE(SetSetting(one, name, value)) << name;
    EXPECT_TRUE(one.anySet()) << name;
    EXPECT_NE(ToString(one), "&{}") << name;
  }
  for (const char* stranger : {"", "admin_pasword", "FCGI_TIMEOUT", "fcgi_timeout ", "admin_server", "origins"}) {
    EXPECT_FALSE(IsSettingElement(stranger)) << stranger;
    Settings untouched;
    EXPECT_EQ(SetSetting(untouched, stranger, "1").value_or(""), std::string(stranger) + ": not a setting");
    EXPECT_FALSE(untouched.anySet());
  }
}

TEST(Settings, OnlyLimitsAndPoliciesMayChangeOnAReload) {
  // Listeners, the FastCGI pool, the cluster link and the control port's
  // password are made once at start-up.
  const std::set<std::string_view> fixed = {"metrics_server",     "admin_password",      "fcgi_keep_conn",
                                            "fcgi_max_conns",     "cluster_redis",       "cluster_name",
                                            "cluster_password",   "cluster_stream_length", "cluster_timeout",
                                            "cluster_sentinels",  "cluster_master_name",
                                            "cluster_sentinel_password", "cluster_secret"};
  ForEachSettingRow([&](const auto& row) { EXPECT_EQ(row.reloadable, !fixed.contains(row.element)) << row.element; });
}

TEST(Settings, ReadFromTheDocumentAndABadValueIsAnError) {
  ProxyConfig config;
  ASSERT_EQ(DecodeXmlConfig("<c><fcgi_timeout>5</fcgi_timeout><max_message_bytes>1k</max_message_bytes>"
                            "<x><max_request_bytes>bad</max_request_bytes></x></c>",
                            config),
            "");
  EXPECT_EQ(ToString(config.Extra), "&{FcgiTimeout:5000ms MaxMessageBytes:1024}");
  ProxyConfig bad;
  EXPECT_EQ(DecodeXmlConfig("<c><max_message_bytes>lots</max_message_bytes></c>", bad),
            "max_message_bytes: invalid value \"lots\"; expected a positive number of bytes, or with a unit: "
            "64k, 16m, 1g");
}

TEST(Settings, TlsFilesGoTogether) {
  struct PairCase {
    const char* cert;
    const char* key;
    const char* error;  // nullptr when the pair is fine
  };
  const PairCase cases[] = {
      {nullptr, nullptr, nullptr},
      {"c.pem", "k.pem", nullptr},
      {"c.pem", nullptr, "tls_cert_file is set without tls_key_file: TLS needs both"},
      {nullptr, "k.pem", "tls_key_file is set without tls_cert_file: TLS needs both"},
  };
  for (const PairCase& c : cases) {
    Settings settings;
    if (c.cert) settings.TlsCertFile = c.cert;
    if (c.key) settings.TlsKeyFile = c.key;
    const auto error = CheckSettingPairs(settings);
    EXPECT_EQ(error.value_or(""), c.error ? c.error : "");
    EXPECT_EQ(settings.tls(), c.cert && c.key);
  }
}

TEST(Settings, TheClusterFindsItsRedisOneWayAndTheSentinelsByName) {
  struct ClusterCase {
    std::vector<std::pair<const char*, const char*>> set;
    const char* error;  // of the value or of the pairs; nullptr when all is fine
  };
  const ClusterCase cases[] = {
      {{{"cluster_redis", "127.0.0.1:6379"}}, nullptr},
      {{{"cluster_sentinels", "127.0.0.1:26379"}, {"cluster_master_name", "mymaster"}}, nullptr},
      {{{"cluster_sentinels", "a:1,b:2"}, {"cluster_master_name", "m"}, {"cluster_sentinel_password", "pw"}},
       nullptr},
      {{{"cluster_redis", "127.0.0.1:6379"}, {"cluster_sentinels", "127.0.0.1:26379"},
        {"cluster_master_name", "mymaster"}},
       "cluster_sentinels is set with cluster_redis: the master is named or asked of the sentinels, not both"},
      {{{"cluster_sentinels", "127.0.0.1:26379"}},
       "cluster_sentinels is set without cluster_master_name: the sentinels are asked for the master by its name"},
      {{{"cluster_master_name", "mymaster"}},
       "cluster_master_name is set without cluster_sentinels: it is the name the sentinels are asked for"},
      {{{"cluster_redis", "127.0.0.1:6379"}, {"cluster_sentinel_password", "pw"}},
       "cluster_sentinel_password is set without cluster_sentinels: it is the sentinels' password"},
      {{{"cluster_sentinels", "127.0.0.1"}}, "cluster_sentinels: \"127.0.0.1\" is not host:port"},
      {{{"cluster_sentinels", "a:1,,b:2"}}, "cluster_sentinels: \"\" is not host:port"},
      {{{"cluster_sentinels", ":26379"}}, "cluster_sentinels: \":26379\" is not host:port"},
      {{{"cluster_sentinels", "/run/sentinel.sock"}}, "cluster_sentinels: \"/run/sentinel.sock\" is not host:port"},
      {{{"cluster_sentinels", "a:99999"}}, "cluster_sentinels: \"a:99999\" is not host:port"},
      {{{"cluster_master_name", "my master"}},
       "cluster_master_name: invalid value \"my master\"; expected a master's name as the sentinels know it, "
       "without blanks"},
      {{{"cluster_master_name", ""}},
       "cluster_master_name: invalid value \"\"; expected a master's name as the sentinels know it, without blanks"},
      {{{"cluster_secret", "short"}}, "cluster_secret: the secret is shorter than 32 bytes"},
  };
  for (const ClusterCase& c : cases) {
    Settings settings;
    std::string error;
    for (const auto& [name, value] : c.set) {
      if (auto refused = SetSetting(settings, name, value); refused && error.empty()) error = *refused;
    }
    if (error.empty()) error = CheckSettingPairs(settings).value_or("");
    EXPECT_EQ(error, c.error ? c.error : "") << c.set.front().first;
  }
}

TEST(Settings, TheClusterNameHasADefaultAndALimit) {
  Settings named;
  EXPECT_EQ(named.clusterName(), "wsgate");
  EXPECT_FALSE(SetSetting(named, "cluster_name", std::string(200, 'n')));
  EXPECT_TRUE(SetSetting(named, "cluster_name", std::string(201, 'n')));
  EXPECT_EQ(named.clusterName(), std::string(200, 'n'));
}

}  // namespace
}  // namespace wsgate::proxy

// The default bounds rest on what the event encoder makes of one byte at
// worst: no byte, alone or in a character, may grow by more.
TEST(Settings, NoMessageByteGrowsPastItsWorstInTheEvent) {
  constexpr std::size_t kCount = 1024;
  std::vector<std::string> texts;
  for (int byte = 0; byte < 256; ++byte) texts.emplace_back(kCount, static_cast<char>(byte));
  for (const char* character : {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\x85", "\xef\xbf\xbd", "\xc3\xa9"}) {
    std::string text;
    while (text.size() < kCount) text += character;
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const std::size_t quotes = 2;
    EXPECT_LE(wsgate::platform::json::StringSize(text), text.size() * wsgate::proxy::kEventBytesPerMessageByte + quotes)
        << testing::PrintToString(text.substr(0, 3));
  }
}
