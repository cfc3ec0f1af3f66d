// The small text helpers of admission: query parsing, origin lower-casing,
// the origin list, path cleaning and address splitting.
#include "platform/http/clean_path.h"
#include "platform/uuid.h"
#include "platform/websocket/upgrade.h"
#include "proxy/client/remote_address.h"
#include "proxy/utils/strings.h"
#include "proxy/websocket/origin.h"
#include "proxy/client/query.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace wsgate;

namespace {

struct QueryCase {
  std::string raw;
  proxy::QueryValues values;
  std::optional<std::string> error;
};

TEST(ParseQuery, SplitsDecodesAndReportsTheFirstBadEscape) {
  const std::vector<QueryCase> cases = {
      {"", {}, std::nullopt},
      {"uuid=abc", {{"uuid", {"abc"}}}, std::nullopt},
      {"x=1;uuid=a+b", {{"x", {"1"}}, {"uuid", {"a b"}}}, std::nullopt},
      {"uuid=1&uuid=2&&;", {{"uuid", {"1", "2"}}}, std::nullopt},
      {"k%20ey=v%3D1=2", {{"k ey", {"v=1=2"}}}, std::nullopt},
      {"flag", {{"flag", {""}}}, std::nullopt},
      {"a=%41%62", {{"a", {"Ab"}}}, std::nullopt},
      {"uuid=%zz&b=1", {{"b", {"1"}}}, "invalid URL escape \"%zz\""},
      {"a=%4", {}, "invalid URL escape \"%4\""},
      {"%=1&b=%g1", {}, "invalid URL escape \"%\""},
      {"a=%\xff\\&b=%\"", {}, "invalid URL escape \"%\\xff\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto parsed = proxy::ParseQuery(c.raw);
    EXPECT_EQ(parsed.values, c.values);
    EXPECT_EQ(parsed.error, c.error);
  }
  EXPECT_EQ(proxy::FirstQueryValue(proxy::ParseQuery("uuid=&uuid=x").values, "uuid"), "");
  EXPECT_EQ(proxy::FirstQueryValue({}, "uuid"), "");
}

TEST(WithoutQueryKey, DropsEveryPairOfTheKeyAndKeepsTheRestAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"uuid=a&x=%41", "uuid=a&x=%41"},
      {"token=abc", ""},
      {"token=abc&uuid=a", "uuid=a"},
      {"uuid=a&token=abc", "uuid=a"},
      {"a=1;token=t;b=2&token=u&c=3", "a=1;b=2&c=3"},
      {"%74oken=hidden&a=1", "a=1"},
      {"token&a=1", "a=1"},
      {"token=a%zzb&a=1", "a=1"},
      {"tokens=1&xtoken=2&token%=3", "tokens=1&xtoken=2&token%=3"},
      {"a=1&&token=x&", "a=1"},
      {"a=1&&b=2;", "a=1&&b=2;"},
  };
  for (const auto& [raw, kept] : cases) EXPECT_EQ(proxy::WithoutQueryKey(raw, "token"), kept) << raw;
}


TEST(InStringArray, MatchesWholeEntriesOnly) {
  const std::vector<std::string> list{"http://a.test", ""};
  EXPECT_TRUE(proxy::InStringArray("http://a.test", list));
  EXPECT_TRUE(proxy::InStringArray("", list));
  EXPECT_FALSE(proxy::InStringArray("http://a.tes", list));
  EXPECT_FALSE(proxy::InStringArray("http://a.test ", list));
  EXPECT_FALSE(proxy::InStringArray("", {}));
}

TEST(CleanPath, RemovesEmptyDotAndDotDotSegments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},           {"/proxy", "/proxy"}, {"//proxy", "/proxy"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},    {"/../a", "/a"},      {"/a/b/", "/a/b/"},    {"/a//", "/a/"},
      {"/a/..", "/"},       {"", "/"},            {"proxy", "/proxy"},   {"/a/b/../../..", "/"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(platform::http::CleanPath(path), clean) << path;
}

TEST(SplitHostPort, SplitsAtTheLastColonAndDropsBrackets) {
  auto v6 = proxy::SplitHostPort("[::1]:5000");
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, "5000");
  auto v4 = proxy::SplitHostPort("10.0.0.7:5000");
  EXPECT_EQ(v4.host, "10.0.0.7");
  EXPECT_EQ(v4.port, "5000");
}

TEST(AcceptKey, MatchesTheProtocolExample) {
  EXPECT_EQ(platform::websocket::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(NewUuidV4, IsLowerCaseVersion4Text) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = platform::NewUuidV4();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(first, platform::NewUuidV4());
}

TEST(NewUuidV4, StaysWellFormedAndDistinctAcrossRefillsAndThreads) {
  // Enough per thread to empty its entropy pool several times over.
  constexpr int kThreads = 4, kEach = 2000;
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (auto& mine : drawn) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < kEach; ++i) mine.push_back(platform::NewUuidV4());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& mine : drawn) {
    for (const auto& id : mine) {
      ASSERT_TRUE(std::regex_match(id, form)) << id;
      unique.insert(id);
    }
  }
  EXPECT_EQ(unique.size(), std::size_t{kThreads * kEach});
}

}  // namespace
