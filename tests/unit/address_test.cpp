// host:port splitting, the listener's host, address literals and endpoint text.
#include "platform/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using wsgate::platform::EndpointText;
using wsgate::platform::HostPort;
using wsgate::platform::ListenHost;
using wsgate::platform::LiteralEndpoint;
using wsgate::platform::SplitHostPort;

tcp::endpoint Endpoint(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

struct SplitCase {
  std::string address;
  std::optional<std::pair<std::string, std::string>> split;  // host, port; none when the port is missing
};

TEST(SplitHostPort, SplitsAtTheLastColonAndDropsTheBrackets) {
  const std::vector<SplitCase> cases = {
      {"127.0.0.1:6380", {{"127.0.0.1", "6380"}}},
      {"localhost:9000", {{"localhost", "9000"}}},
      {"[::1]:5000", {{"::1", "5000"}}},
      {"[fe80::1%lo]:80", {{"fe80::1%lo", "80"}}},
      {":6380", {{"", "6380"}}},
      {"[]:80", {{"", "80"}}},
      {"host:", {{"host", ""}}},
      {"::1:80", {{"::1", "80"}}},  // unbracketed IPv6: the last colon still splits
      {"/run/wsgate.sock", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<HostPort> split = SplitHostPort(c.address);
    ASSERT_EQ(split.has_value(), c.split.has_value()) << c.address;
    if (!split) continue;
    EXPECT_EQ(split->host, c.split->first) << c.address;
    EXPECT_EQ(split->port, c.split->second) << c.address;
  }
}

TEST(ListenHost, AnEmptyHostIsEveryInterface) {
  EXPECT_EQ(ListenHost(""), "::");
  EXPECT_EQ(ListenHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ListenHost("localhost"), "localhost");
}

struct LiteralCase {
  HostPort address;
  std::optional<tcp::endpoint> endpoint;
};

TEST(LiteralEndpoint, TakesAnIpLiteralAndADecimalPortOnly) {
  const std::vector<LiteralCase> cases = {
      {{"127.0.0.1", "9000"}, Endpoint("127.0.0.1", 9000)},
      {{"::1", "9000"}, Endpoint("::1", 9000)},
      {{"::ffff:10.0.0.7", "0"}, Endpoint("::ffff:10.0.0.7", 0)},
      {{"127.0.0.1", "65535"}, Endpoint("127.0.0.1", 65535)},
      {{"127.0.0.1", "65536"}, std::nullopt},
      {{"127.0.0.1", "http"}, std::nullopt},
      {{"127.0.0.1", "90x"}, std::nullopt},
      {{"127.0.0.1", "-1"}, std::nullopt},
      {{"127.0.0.1", ""}, std::nullopt},
      {{"localhost", "9000"}, std::nullopt},
      {{"", "9000"}, std::nullopt},  // this machine, by a lookup
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LiteralEndpoint(c.address), c.endpoint) << c.address.host << " " << c.address.port;
  }
}

struct TextCase {
  tcp::endpoint endpoint;
  std::string text;
};

TEST(EndpointText, BracketsIPv6AndUnmapsIPv4) {
  const std::vector<TextCase> cases = {
      {Endpoint("127.0.0.1", 52100), "127.0.0.1:52100"},
      {Endpoint("0.0.0.0", 0), "0.0.0.0:0"},
      {Endpoint("::1", 5000), "[::1]:5000"},
      {Endpoint("2001:db8::7", 80), "[2001:db8::7]:80"},
      {Endpoint("::ffff:127.0.0.1", 6380), "127.0.0.1:6380"},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointText(c.endpoint), c.text) << c.text;
}

}  // namespace
