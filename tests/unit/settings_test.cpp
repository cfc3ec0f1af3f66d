#include "platform/json.h"
#include "proxy/config/settings.h"
#include "proxy/config/xml_decode.h"

#include <gtest/gtest.h>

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
  if (name == "fcgi_timeout") return "a positive number of seconds, or with a unit: 500ms, 30s, 2m";
  if (name == "admin_password" || name == "cluster_password") return "a password of at least one character";
  if (name == "cluster_redis") return "host:port or the absolute path of a Unix socket";
  if (name == "cluster_name") return "a name of 1 to 200 bytes";
  if (name == "metrics_server") return "host:port or :port, as 127.0.0.1:9100";
  if (name == "tls_cert_file" || name == "tls_key_file") return "the path of a PEM file";
  if (name == "fcgi_keep_conn") return "on or off";
  if (name == "fcgi_max_conns") return "a positive number, at most 65536";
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
      {"admin_password", "s3cret", "&{AdminPassword:***}"},
      {"admin_password", "", nullptr},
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
  EXPECT_EQ(config.Extra.fcgiTimeout(), kDefaultFcgiTimeout);
  EXPECT_EQ(config.Extra.maxMessageBytes(), kDefaultMaxMessageBytes);
  EXPECT_EQ(config.Extra.maxRequestBytes(), kDefaultMaxRequestBytes);
  EXPECT_EQ(config.Extra.clientEventBytes(), kDefaultClientEventBytes);
  EXPECT_FALSE(config.Extra.fcgiKeepConn());
  EXPECT_EQ(config.Extra.fcgiMaxConns(), kDefaultFcgiMaxConns);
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

TEST(Settings, TheClusterNameHasADefaultAndALimit) {
  Settings named;
  EXPECT_EQ(named.clusterName(), kDefaultClusterName);
  EXPECT_TRUE(SetSetting(named, "cluster_name", std::string(kMaxClusterNameBytes + 1, 'n')));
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
