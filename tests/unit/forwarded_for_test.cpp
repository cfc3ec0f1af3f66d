#include "platform/ip_block.h"
#include "proxy/client/forwarded_for.h"
#include "proxy/config/settings.h"

#include <gtest/gtest.h>

#include <vector>

namespace wsgate::proxy {
namespace {

std::vector<platform::IpBlock> blocks(std::initializer_list<const char*> texts) {
  std::vector<platform::IpBlock> parsed;
  for (const char* text : texts) parsed.push_back(platform::ParseIpBlock(text).value());
  return parsed;
}

TEST(IpBlock, ParsesAndMatches) {
  struct Case {
    const char* block;
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/23", "192.168.0.7", true},
      {"192.168.1.0/23", "192.168.2.7", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},  // an IPv4 peer of a dual-stack listener
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"::/0", "1.2.3.4", true},
  };
  for (const Case& c : cases) {
    const auto block = platform::ParseIpBlock(c.block);
    const auto address = platform::ParseIpAddress(c.address);
    ASSERT_TRUE(block && address) << c.block << " " << c.address;
    EXPECT_EQ(platform::Contains(*block, *address), c.contained) << c.block << " " << c.address;
  }
}

TEST(IpBlock, RefusesWhatIsNotABlock) {
  for (const char* text : {"", "localhost", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4/33", "1.2.3.4/", "1.2.3.4/x",
                           "::1/129", "[::1]", "1.2.3.4 ", "1.2.3.4/8/8", "2001:db8::/-1", "1.2.3.4:80"})
    EXPECT_FALSE(platform::ParseIpBlock(text)) << text;
}

TEST(TrustedProxiesSetting, TakesListsAndShowsThemCanonical) {
  Settings settings;
  ASSERT_FALSE(SetSetting(settings, "trusted_proxies", "127.0.0.1, 10.1.2.3/8,::1,2001:DB8::/32"));
  EXPECT_EQ(ToString(settings), "&{TrustedProxies:[127.0.0.1/32 10.0.0.0/8 ::1/128 2001:db8::/32]}");
  for (const char* bad : {"", "127.0.0.1,", "10.0.0.0/8,,::1", "10.0.0.0/40", "proxy.example"}) {
    Settings refused;
    EXPECT_TRUE(SetSetting(refused, "trusted_proxies", bad)) << bad;
  }
}

TEST(ForwardedFor, TakesTheRightMostUntrustedEntry) {
  const auto trusted = blocks({"127.0.0.1", "10.0.0.0/8", "2001:db8::/32"});
  struct Case {
    const char* what;
    const char* peer;
    std::optional<std::string_view> header;
    std::optional<platform::HostPort> client;
  };
  using HP = platform::HostPort;
  const Case cases[] = {
      {"trusted peer", "127.0.0.1", "203.0.113.7", HP{"203.0.113.7", ""}},
      {"untrusted peer", "192.0.2.1", "203.0.113.7", std::nullopt},
      {"no header", "127.0.0.1", std::nullopt, std::nullopt},
      {"empty header", "127.0.0.1", "", std::nullopt},
      {"blank header", "127.0.0.1", "  ", std::nullopt},
      {"several hops", "127.0.0.1", "198.51.100.1, 203.0.113.7, 10.0.0.5", HP{"203.0.113.7", ""}},
      {"client spoofs the left part", "127.0.0.1", "1.1.1.1,203.0.113.7", HP{"203.0.113.7", ""}},
      {"all trusted", "127.0.0.1", "10.0.0.9, 10.0.0.5", HP{"10.0.0.9", ""}},
      {"garbage right-most", "127.0.0.1", "203.0.113.7, unknown", std::nullopt},
      {"garbage behind trusted", "127.0.0.1", "nonsense, 10.0.0.5", std::nullopt},
      {"garbage beyond the client", "127.0.0.1", "nonsense, 203.0.113.7", HP{"203.0.113.7", ""}},
      {"empty entry", "127.0.0.1", "203.0.113.7,", std::nullopt},
      {"spaces and tabs", "127.0.0.1", " \t203.0.113.7 \t, 10.0.0.5 ", HP{"203.0.113.7", ""}},
      {"with port", "127.0.0.1", "203.0.113.7:5123", HP{"203.0.113.7", "5123"}},
      {"bad port", "127.0.0.1", "203.0.113.7:99999", std::nullopt},
      {"IPv6", "127.0.0.1", "2001:DB9::0:7", HP{"2001:db9::7", ""}},
      {"IPv6 in brackets", "127.0.0.1", "[2001:db9::7]", HP{"2001:db9::7", ""}},
      {"IPv6 with port", "127.0.0.1", "[2001:db9::7]:443", HP{"2001:db9::7", "443"}},
      {"IPv6 trusted hop", "127.0.0.1", "2001:db9::7, 2001:db8::1", HP{"2001:db9::7", ""}},
      {"IPv6 peer", "2001:db8::1", "203.0.113.7", HP{"203.0.113.7", ""}},
      {"IPv4-mapped peer", "::ffff:127.0.0.1", "203.0.113.7", HP{"203.0.113.7", ""}},
      {"IPv4-mapped entry", "127.0.0.1", "::ffff:203.0.113.7", HP{"203.0.113.7", ""}},
      {"IPv4-mapped trusted hop", "127.0.0.1", "203.0.113.7, ::ffff:10.0.0.5", HP{"203.0.113.7", ""}},
      {"unclosed bracket", "127.0.0.1", "[2001:db9::7", std::nullopt},
      {"peer not an address", "unix", "203.0.113.7", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto client = ForwardedClient(trusted, c.peer, c.header);
    ASSERT_EQ(client.has_value(), c.client.has_value()) << c.what;
    if (client) {
      EXPECT_EQ(client->host, c.client->host) << c.what;
      EXPECT_EQ(client->port, c.client->port) << c.what;
    }
  }
}

}  // namespace
}  // namespace wsgate::proxy
