#include "proxy/client/cgi_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace wsgate::proxy {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs AsPairs(const CgiEnvironment& env) {
  Pairs pairs;
  for (const auto& param : env) pairs.emplace_back(param.Name, param.Value);
  return pairs;
}

std::map<std::string, std::string> AsMap(const CgiEnvironment& env) {
  std::map<std::string, std::string> map;
  for (const auto& param : env) EXPECT_TRUE(map.emplace(param.Name, param.Value).second) << "twice: " << param.Name;
  return map;
}

ProxyConfig Config(std::vector<ProxyParams> headerParams = {}) {
  ProxyConfig config;
  config.ScriptFileName = "/srv/app.php";
  config.QueryString = "ignored=here";  // already part of vars
  config.HeaderParams = std::move(headerParams);
  return config;
}

TEST(CgiEnvironmentTest, ConnectionVariablesInOrder) {
  const CgiEnvironment env = BuildCgiEnvironment(Config(), "uuid=abc&a=1", "::1", "5000", "abc");
  EXPECT_EQ(AsPairs(env), (Pairs{{"SCRIPT_FILENAME", "/srv/app.php"},
                                 {"QUERY_STRING", "uuid=abc&a=1"},
                                 {"REMOTE_ADDR", "::1"},
                                 {"REMOTE_PORT", "5000"},
                                 {"PROXY_UUID", "abc"}}));
}

TEST(CgiEnvironmentTest, HeaderParamsComeBetweenQueryAndAddress) {
  const CgiEnvironment env =
      BuildCgiEnvironment(Config({{"SERVER_NAME", "gate"}, {"HTTPS", "on"}}), "a=1", "10.0.0.7", "5000", "u");
  EXPECT_EQ(AsPairs(env), (Pairs{{"SCRIPT_FILENAME", "/srv/app.php"},
                                 {"QUERY_STRING", "a=1"},
                                 {"SERVER_NAME", "gate"},
                                 {"HTTPS", "on"},
                                 {"REMOTE_ADDR", "10.0.0.7"},
                                 {"REMOTE_PORT", "5000"},
                                 {"PROXY_UUID", "u"}}));
}

struct OverrideCase {
  const char* name;
  std::vector<ProxyParams> headerParams;
  const char* variable;
  const char* expected;
};

void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class CgiEnvironmentOverrideTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(CgiEnvironmentOverrideTest, LaterSettingWins) {
  CgiEnvironment env = BuildCgiEnvironment(Config(GetParam().headerParams), "a=1", "10.0.0.7", "5000", "u");
  SetMessageVariables(env, 12);
  const auto map = AsMap(env);
  ASSERT_TRUE(map.count(GetParam().variable));
  EXPECT_EQ(map.at(GetParam().variable), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CgiEnvironmentOverrideTest,
    ::testing::Values(
        OverrideCase{"HeaderReplacesScript", {{"SCRIPT_FILENAME", "/other.php"}}, "SCRIPT_FILENAME", "/other.php"},
        OverrideCase{"HeaderReplacesQuery", {{"QUERY_STRING", "x=2"}}, "QUERY_STRING", "x=2"},
        OverrideCase{"LaterHeaderWins", {{"K", "first"}, {"K", "second"}}, "K", "second"},
        OverrideCase{"KeysCompareWithCase", {{"k", "lower"}, {"K", "upper"}}, "k", "lower"},
        OverrideCase{"RemoteAddrStaysReal", {{"REMOTE_ADDR", "1.2.3.4"}}, "REMOTE_ADDR", "10.0.0.7"},
        OverrideCase{"RemotePortStaysReal", {{"REMOTE_PORT", "1"}}, "REMOTE_PORT", "5000"},
        OverrideCase{"UuidStaysReal", {{"PROXY_UUID", "forged"}}, "PROXY_UUID", "u"},
        OverrideCase{"ContentLengthStaysReal", {{"CONTENT_LENGTH", "999"}}, "CONTENT_LENGTH", "12"},
        OverrideCase{"ContentTypeStaysReal", {{"CONTENT_TYPE", "text/plain"}}, "CONTENT_TYPE",
                     "application/octet-stream"},
        OverrideCase{"MethodDefaultsToPost", {}, "REQUEST_METHOD", "POST"},
        OverrideCase{"MethodPutKept", {{"REQUEST_METHOD", "PUT"}}, "REQUEST_METHOD", "PUT"},
        OverrideCase{"MethodGetBecomesPost", {{"REQUEST_METHOD", "GET"}}, "REQUEST_METHOD", "POST"},
        OverrideCase{"MethodEmptyBecomesPost", {{"REQUEST_METHOD", ""}}, "REQUEST_METHOD", "POST"},
        OverrideCase{"MethodLowerGetKept", {{"REQUEST_METHOD", "get"}}, "REQUEST_METHOD", "get"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CgiEnvironmentTest, MessageVariablesAreSetAgainForEveryMessage) {
  CgiEnvironment env = BuildCgiEnvironment(Config({{"REQUEST_METHOD", "PUT"}}), "", "::1", "5000", "u");
  SetMessageVariables(env, 70000);
  EXPECT_EQ(AsMap(env).at("CONTENT_LENGTH"), "70000");
  SetMessageVariables(env, 0);
  const auto map = AsMap(env);
  EXPECT_EQ(map.at("CONTENT_LENGTH"), "0");
  EXPECT_EQ(map.at("REQUEST_METHOD"), "PUT");
  EXPECT_EQ(map.at("CONTENT_TYPE"), "application/octet-stream");
  EXPECT_EQ(map.size(), env.size());
}

}  // namespace
}  // namespace wsgate::proxy
