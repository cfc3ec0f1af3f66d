#include "proxy/client/cgi_environment.h"
#include "proxy/config/config.h"
#include "proxy/config/forward_headers.h"
#include "proxy/config/settings.h"

#include <gtest/gtest.h>

namespace wsgate::proxy {
namespace {

TEST(ForwardHeaders, NamesTakenOrRefused) {
  struct Case {
    const char* list;
    const char* shown;  // ToString of the result, or nullptr when refused
    const char* error;
  };
  const Case cases[] = {
      {"Cookie", "&{ForwardHeaders:[Cookie]}", nullptr},
      {"Cookie, Authorization,User-Agent , Accept-Language",
       "&{ForwardHeaders:[Cookie Authorization User-Agent Accept-Language]}", nullptr},
      {"", nullptr, "forward_headers: empty header name in \"\""},
      {"Cookie,", nullptr, "forward_headers: empty header name in \"Cookie,\""},
      {"Bad Name", nullptr, "forward_headers: \"Bad Name\" is not a header name"},
      {"X:Y", nullptr, "forward_headers: \"X:Y\" is not a header name"},
      {"Cookie,cookie", nullptr, "forward_headers: \"Cookie\" and \"cookie\" are both HTTP_COOKIE"},
      {"X-A,X_A", nullptr, "forward_headers: \"X-A\" and \"X_A\" are both HTTP_X_A"},
      {"content-length", nullptr,
       "forward_headers: \"content-length\" would shadow CONTENT_LENGTH, which wsgate sets itself"},
      {"Content-Type", nullptr,
       "forward_headers: \"Content-Type\" would shadow CONTENT_TYPE, which wsgate sets itself"},
      {"Proxy", nullptr, "forward_headers: \"Proxy\" would shadow HTTP_PROXY, which wsgate sets itself"},
  };
  for (const Case& c : cases) {
    Settings settings;
    const auto error = SetSetting(settings, "forward_headers", c.list);
    if (c.shown) {
      EXPECT_FALSE(error) << c.list << ": " << *error;
      EXPECT_EQ(ToString(settings), c.shown);
    } else {
      ASSERT_TRUE(error) << c.list;
      EXPECT_EQ(*error, c.error);
    }
  }
}

TEST(ForwardHeaders, RefusesAHeaderParamItWouldShadow) {
  ProxyConfig config;
  ASSERT_FALSE(SetSetting(config.Extra, "forward_headers", "Cookie,X-App"));
  config.HeaderParams = {{"APP_NAME", "demo"}, {"HTTP_COOKIE_X", "1"}};
  EXPECT_FALSE(CheckForwardHeaders(config));
  config.HeaderParams.push_back({"HTTP_X_APP", "fixed"});
  EXPECT_EQ(CheckForwardHeaders(config).value_or(""),
            "forward_headers: \"X-App\" would shadow HTTP_X_APP, which header_params sets");
}

TEST(ForwardHeaders, JoinTheEnvironmentBeforeTheClientVariables) {
  ProxyConfig config;
  config.ScriptFileName = "/srv/app.php";
  config.HeaderParams = {{"APP_NAME", "demo"}};
  const CgiEnvironment headers{{"HTTP_COOKIE", "a=1; b=2"}, {"HTTP_USER_AGENT", "test"}};
  const CgiEnvironment env = BuildCgiEnvironment(config, "q=1", "203.0.113.7", "", "u1", headers);
  std::vector<std::string> names;
  for (const auto& param : env) names.push_back(param.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"SCRIPT_FILENAME", "QUERY_STRING", "APP_NAME", "HTTP_COOKIE",
                                             "HTTP_USER_AGENT", "REMOTE_ADDR", "REMOTE_PORT", "PROXY_UUID"}));
  EXPECT_EQ(env[3].Value, "a=1; b=2");
}

}  // namespace
}  // namespace wsgate::proxy
