#include "proxy/client/cgi_environment.h"
#include "proxy/client/disconnect_reason.h"
#include "proxy/config/settings.h"
#include "proxy/config/xml_decode.h"
#include "proxy/message/client_event.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

namespace wsgate::proxy {
namespace {

struct EventSettingCase {
  const char* name;
  const char* value;
  const char* shown;  // ToString of the result, or nullptr when refused
};

TEST(ClientLifecycleSettings, ValuesTakenOrRefused) {
  const EventSettingCase cases[] = {
      {"events_channel", "presence", "&{EventsChannel:presence}"},
      {"events_channel", "*", "&{EventsChannel:*}"},
      {"events_channel", "", nullptr},
      {"fcgi_events", "connect", "&{FcgiEvents:connect}"},
      {"fcgi_events", "disconnect", "&{FcgiEvents:disconnect}"},
      {"fcgi_events", "connect,disconnect", "&{FcgiEvents:connect,disconnect}"},
      {"fcgi_events", "disconnect, connect", "&{FcgiEvents:connect,disconnect}"},
      {"fcgi_events", "", nullptr},
      {"fcgi_events", "connect,", nullptr},
      {"fcgi_events", "connect,connect", nullptr},
      {"fcgi_events", "Connect", nullptr},
      {"fcgi_events", "message", nullptr},
      {"fcgi_events", "connect;disconnect", nullptr},
  };
  for (const EventSettingCase& c : cases) {
    Settings settings;
    const auto error = SetSetting(settings, c.name, c.value);
    if (c.shown) {
      EXPECT_FALSE(error) << c.name << "=" << c.value << ": " << *error;
      EXPECT_EQ(ToString(settings), c.shown) << c.name << "=" << c.value;
    } else {
      ASSERT_TRUE(error) << c.name << "=" << c.value;
      EXPECT_EQ(*error, std::string(c.name) + ": invalid value \"" + c.value + "\"; expected " +
                            (c.name == std::string_view("events_channel")
                                 ? "a channel name"
                                 : "a comma-separated list of connect, disconnect"));
      EXPECT_FALSE(settings.anySet());
    }
  }
}

TEST(ClientLifecycleSettings, OffWhenAbsentAndABadWordFailsTheDocument) {
  ProxyConfig config;
  ASSERT_EQ(DecodeXmlConfig("<c><admin_server>x</admin_server></c>", config), "");
  EXPECT_FALSE(config.Extra.EventsChannel);
  EXPECT_FALSE(config.Extra.fcgiEvents().Connect);
  EXPECT_FALSE(config.Extra.fcgiEvents().Disconnect);
  ProxyConfig bad;
  EXPECT_EQ(DecodeXmlConfig("<c><fcgi_events>connect,close</fcgi_events></c>", bad),
            "fcgi_events: invalid value \"connect,close\"; expected a comma-separated list of connect, disconnect");
}

TEST(DisconnectReasonTest, EachReadEndHasItsReason) {
  using platform::websocket::ReadEnd;
  const std::map<ReadEnd, DisconnectReason> reasons = {
      {ReadEnd::ClosedByPeer, DisconnectReason::ClosedByClient},
      {ReadEnd::ProtocolError, DisconnectReason::ProtocolError},
      {ReadEnd::TooLarge, DisconnectReason::ProtocolError},
      {ReadEnd::TimedOut, DisconnectReason::PongTimeout},
      {ReadEnd::IoError, DisconnectReason::ReadError},
      {ReadEnd::Cancelled, DisconnectReason::ClosedByServer},
  };
  ASSERT_EQ(reasons.size(), static_cast<std::size_t>(ReadEnd::Cancelled) + 1) << "a read end without a case";
  for (const auto& [end, reason] : reasons)
    EXPECT_EQ(ReadEndReason(end), reason) << static_cast<int>(end);
}

TEST(DisconnectReasonTest, Texts) {
  const std::map<DisconnectReason, std::string> texts = {
      {DisconnectReason::ClosedByClient, "closed by client"}, {DisconnectReason::ClosedByServer, "closed by server"},
      {DisconnectReason::Replaced, "replaced"},               {DisconnectReason::PongTimeout, "pong timeout"},
      {DisconnectReason::FastcgiFailure, "fastcgi failure"},  {DisconnectReason::GoingAway, "going away"},
      {DisconnectReason::ReadError, "read error"},            {DisconnectReason::ProtocolError, "protocol error"},
      {DisconnectReason::SlowClient, "slow client"},
  };
  for (const auto& [reason, text] : texts) EXPECT_EQ(DisconnectReasonText(reason), text);
}

// 2026-12-21T15:10:54Z
constexpr std::int64_t kSeconds = 1797865854;

struct EventCase {
  const char* type;
  const char* group;
  const char* reason;
  const char* json;
};

TEST(ClientEventTest, DataWritesTheMessageEventsFieldsWithTypeAndReason) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const EventCase cases[] = {
      {"connect", "", "",
       R"({"id":"id-1","uuid":"client-1","ip":"::1","port":"5000","vars":"uuid=client-1\u0026a=\u003cb\u003e",)"
       R"("type":"connect","time":"2026-12-21T15:10:54Z"})"},
      {"disconnect", "", "closed by client",
       R"({"id":"id-1","uuid":"client-1","ip":"::1","port":"5000","vars":"uuid=client-1\u0026a=\u003cb\u003e",)"
       R"("type":"disconnect","reason":"closed by client","time":"2026-12-21T15:10:54Z"})"},
      {"join", "room <1>", "",
       R"({"id":"id-1","uuid":"client-1","ip":"::1","port":"5000","vars":"uuid=client-1\u0026a=\u003cb\u003e",)"
       R"("type":"join","group":"room \u003c1\u003e","time":"2026-12-21T15:10:54Z"})"},
      {"leave", "room\n\"2\"", "removed",
       R"({"id":"id-1","uuid":"client-1","ip":"::1","port":"5000","vars":"uuid=client-1\u0026a=\u003cb\u003e",)"
       R"("type":"leave","group":"room\n\"2\"","reason":"removed","time":"2026-12-21T15:10:54Z"})"},
  };
  for (const EventCase& c : cases) {
    const ClientEvent event{.Type = c.type,
                            .ID = "id-1",
                            .UUID = "client-1",
                            .IP = "::1",
                            .Port = "5000",
                            .Vars = "uuid=client-1&a=<b>",
                            .Group = c.group,
                            .Reason = c.reason,
                            .Time = EventTime(std::chrono::seconds(kSeconds))};
    EXPECT_EQ(*event.Data(), c.json) << c.type;
  }
  unsetenv("TZ");
  tzset();
}

TEST(ClientEventTest, CallVariablesAreAnEmptyMessagesWithTheEvent) {
  ProxyConfig config;
  config.ScriptFileName = "/srv/app.php";
  CgiEnvironment env = BuildCgiEnvironment(config, "a=1", "::1", "5000", "u");
  SetEventVariables(env, "disconnect", "replaced");
  std::map<std::string, std::string> vars;
  for (const auto& param : env) vars[param.Name] = param.Value;
  EXPECT_EQ(vars["REQUEST_METHOD"], "POST");
  EXPECT_EQ(vars["CONTENT_LENGTH"], "0");
  EXPECT_EQ(vars["WSGATE_EVENT"], "disconnect");
  EXPECT_EQ(vars["WSGATE_REASON"], "replaced");
  CgiEnvironment connect = BuildCgiEnvironment(config, "a=1", "::1", "5000", "u");
  SetEventVariables(connect, "connect", {});
  for (const auto& param : connect) EXPECT_NE(param.Name, "WSGATE_REASON");
}

}  // namespace
}  // namespace wsgate::proxy
