#include "proxy/config/settings.h"
#include "proxy/websocket/handshake_reader.h"
#include "proxy/websocket/welcome.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wsgate::proxy {
namespace {

platform::http::Request handshake(std::initializer_list<std::pair<const char*, const char*>> headers) {
  platform::http::Request request{boost::beast::http::verb::get, "/proxy", 11};
  for (const auto& [name, value] : headers) request.insert(name, value);
  return request;
}

ProxyConfig configured(const char* forward, const char* trusted) {
  ProxyConfig config;
  config.ScriptFileName = "/srv/app.php";
  if (forward) EXPECT_FALSE(SetSetting(config.Extra, "forward_headers", forward));
  if (trusted) EXPECT_FALSE(SetSetting(config.Extra, "trusted_proxies", trusted));
  return config;
}

TEST(HandshakeReader, KeepsNothingWithoutTheSettings) {
  const auto request = handshake({{"Cookie", "s=1"}, {"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(ReadHandshakeFacts(configured(nullptr, nullptr), request, "127.0.0.1:5000").facts, nullptr);
}

TEST(HandshakeReader, KeepsOnlyTheNamedHeadersJoined) {
  const auto request = handshake({{"cookie", "a=1"}, {"Accept-Language", "de"}, {"Cookie", "b=2"},
                                  {"Accept-Language", "en;q=0.5"}, {"Authorization", "Bearer x"}});
  const auto facts = ReadHandshakeFacts(configured("Cookie,Accept-Language,User-Agent", nullptr), request,
                                        "127.0.0.1:5000").facts;
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(facts->address, "");
  ASSERT_EQ(facts->headers.size(), 2u);
  EXPECT_EQ(facts->headers[0].Name, "HTTP_COOKIE");
  EXPECT_EQ(facts->headers[0].Value, "a=1; b=2");
  EXPECT_EQ(facts->headers[1].Name, "HTTP_ACCEPT_LANGUAGE");
  EXPECT_EQ(facts->headers[1].Value, "de, en;q=0.5");
}

TEST(HandshakeReader, KeepsNoHeadersWithoutAScript) {
  ProxyConfig config = configured("Cookie", nullptr);
  config.ScriptFileName.clear();
  EXPECT_EQ(ReadHandshakeFacts(config, handshake({{"Cookie", "s=1"}}), "127.0.0.1:5000").facts, nullptr);
}

// A header joined beyond what one FastCGI parameter takes whole refuses the
// handshake; up to it, the header is kept whole.
TEST(HandshakeReader, RefusesAHeaderTooLongForTheApplication) {
  // HTTP_X_BIG is 10 bytes: its value may take 65482.
  constexpr std::size_t kWhole = 65482;
  struct Case {
    std::vector<std::size_t> lines;  // sizes of the header's lines, joined with ", "
    bool refused;
  };
  const Case cases[] = {
      {{kWhole}, false}, {{kWhole + 1}, true}, {{40000, 40000}, true}, {{32740, 32740}, false}, {{32740, 32741}, true},
  };
  for (const Case& c : cases) {
    platform::http::Request request{boost::beast::http::verb::get, "/proxy", 11};
    std::string joined;
    for (const std::size_t size : c.lines) {
      const std::string line(size, 'v');
      request.insert("X-Big", line);
      joined += (joined.empty() ? "" : ", ") + line;
    }
    const auto reading = ReadHandshakeFacts(configured("Cookie,X-Big", nullptr), request, "127.0.0.1:5000");
    if (c.refused) {
      EXPECT_EQ(reading.facts, nullptr) << joined.size();
      EXPECT_EQ(reading.refusal, fmt::format("websocket: refused 127.0.0.1:5000: header X-Big of {} bytes is longer "
                                             "than a FastCGI parameter takes whole ({} bytes)",
                                             joined.size(), kWhole));
      continue;
    }
    EXPECT_EQ(reading.refusal, "");
    ASSERT_NE(reading.facts, nullptr);
    ASSERT_EQ(reading.facts->headers.size(), 1u);
    EXPECT_EQ(reading.facts->headers[0].Value, joined);
  }
}

TEST(HandshakeReader, TakesTheAddressFromATrustedPeer) {
  struct Case {
    const char* peer;
    std::initializer_list<std::pair<const char*, const char*>> headers;
    const char* address;  // nullptr: none kept
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7", "203.0.113.7", ""},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.7:4242"}}, "203.0.113.7:4242", "203.0.113.7", "4242"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "2001:db8::7"}}, "[2001:db8::7]", "2001:db8::7", ""},
      {"[::1]:5000", {{"X-Forwarded-For", "[2001:db8::7]:80"}}, "[2001:db8::7]:80", "2001:db8::7", "80"},
      // Two header lines are one list.
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "127.0.0.1"}}, "203.0.113.7",
       "203.0.113.7", ""},
      {"192.0.2.1:5000", {{"X-Forwarded-For", "203.0.113.7"}}, nullptr, "", ""},
      {"127.0.0.1:5000", {}, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    const auto facts = ReadHandshakeFacts(configured(nullptr, "127.0.0.1,::1"), handshake(c.headers), c.peer).facts;
    if (!c.address) {
      EXPECT_EQ(facts, nullptr) << c.peer;
      continue;
    }
    ASSERT_NE(facts, nullptr) << c.address;
    EXPECT_EQ(facts->address, c.address);
    EXPECT_EQ(facts->addressParts.host, c.host);
    EXPECT_EQ(facts->addressParts.port, c.port);
  }
}

TEST(Welcome, NamesTheUuidAsJson) {
  EXPECT_EQ(*WelcomeMessage("u-1"), R"({"type":"welcome","uuid":"u-1"})");
  EXPECT_EQ(*WelcomeMessage("a\"b<"), R"({"type":"welcome","uuid":"a\"b\u003c"})");
  Settings settings;
  EXPECT_FALSE(settings.welcomeMessage());
  EXPECT_FALSE(SetSetting(settings, "welcome_message", "on"));
  EXPECT_TRUE(settings.welcomeMessage());
  EXPECT_EQ(ToString(settings), "&{WelcomeMessage:true}");
  EXPECT_TRUE(SetSetting(settings, "welcome_message", "yes"));
}

}  // namespace
}  // namespace wsgate::proxy
