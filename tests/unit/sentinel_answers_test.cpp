#include "proxy/cluster/sentinel_answers.h"

#include <gtest/gtest.h>

#include <string>

namespace wsgate::proxy {
namespace {

using namespace std::string_literals;

TEST(SentinelAnswers, AMasterAddressIsATcpHostAndPort) {
  struct AddressCase {
    std::string host;
    std::string port;
    std::optional<std::string> address;  // none when refused
  };
  const AddressCase cases[] = {
      {"127.0.0.1", "6379", "127.0.0.1:6379"},
      {"::1", "6380", "[::1]:6380"},
      {"redis-1.internal", "1", "redis-1.internal:1"},
      {"", "6379", std::nullopt},
      {"127.0.0.1", "", std::nullopt},
      {"127.0.0.1", "0", std::nullopt},
      {"127.0.0.1", "65536", std::nullopt},
      {"127.0.0.1", "-1", std::nullopt},
      {"127.0.0.1", "63 79", std::nullopt},
      {"127.0.0.1", "1:2", std::nullopt},
      {"/run/redis.sock", "6379", std::nullopt},  // no Unix socket of the sentinel's choosing
      {"[::1]", "6379", std::nullopt},
      {"a b", "6379", std::nullopt},
      {"a\r\nb", "6379", std::nullopt},
      {"h\0st"s, "6379", std::nullopt},
      {"h\xc3\xa9", "6379", std::nullopt},
      {std::string(254, 'h'), "6379", std::nullopt},
      {std::string(253, 'h'), "6379", std::string(253, 'h') + ":6379"},
  };
  for (const AddressCase& c : cases) {
    EXPECT_EQ(SentinelMasterAddress(c.host, c.port), c.address) << c.host << " " << c.port;
  }
}

TEST(SentinelAnswers, ASwitchOfThisMasterGivesItsNewAddress) {
  struct SwitchCase {
    std::string message;
    const char* address;  // nullptr when there is none for "mymaster"
  };
  const SwitchCase cases[] = {
      {"mymaster 127.0.0.1 6379 127.0.0.1 6380", "127.0.0.1:6380"},
      {"mymaster ::1 6379 ::1 6380", "[::1]:6380"},
      {"other 127.0.0.1 6379 127.0.0.1 6380", nullptr},
      {"mymaster2 127.0.0.1 6379 127.0.0.1 6380", nullptr},
      {"mymaster 127.0.0.1 6379 127.0.0.1", nullptr},
      {"mymaster 127.0.0.1 6379 127.0.0.1 6380 extra", nullptr},
      {"mymaster 127.0.0.1 6379 127.0.0.1 6380 ", nullptr},
      {"mymaster  127.0.0.1 6379 127.0.0.1 6380", nullptr},
      {"mymaster 127.0.0.1 6379 /tmp/evil.sock 6380", nullptr},
      {"mymaster 127.0.0.1 6379 127.0.0.1 http", nullptr},
      {"", nullptr},
      {"mymaster", nullptr},
      {std::string(100000, ' '), nullptr},
  };
  for (const SwitchCase& c : cases) {
    const auto got = SwitchedMasterAddress(c.message, "mymaster");
    if (c.address) {
      EXPECT_EQ(got.value_or("(none)"), c.address) << c.message;
    } else {
      EXPECT_FALSE(got) << c.message.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace wsgate::proxy
