#include "proxy/ops/health.h"

#include <gtest/gtest.h>

namespace wsgate::proxy {
namespace {

struct HealthCase {
  ListenerStatus http;
  ListenerStatus control;
  bool healthy;
  const char* text;
};

TEST(Health, VerdictNamesEveryListenerThatDoesNotServe) {
  const ListenerStatus serving{ListenerState::Serving, {}};
  const ListenerStatus taken{ListenerState::Failed, "fail to listen tcp: address already in use"};
  const HealthCase cases[] = {
      {serving, serving, true, "ok"},
      {serving, taken, false, "control server not listening: fail to listen tcp: address already in use"},
      {{ListenerState::Failed, "listen tcp :80: bind: permission denied"}, serving, false,
       "http server not listening: listen tcp :80: bind: permission denied"},
      {{}, serving, false, "http server starting"},
      {serving, {ListenerState::Stopped, {}}, false, "control server stopped"},
      {{ListenerState::Stopped, {}}, taken, false,
       "http server stopped; control server not listening: fail to listen tcp: address already in use"},
  };
  for (const HealthCase& c : cases) {
    const HealthVerdict verdict = JudgeHealth(c.http, c.control);
    EXPECT_EQ(verdict.healthy, c.healthy) << c.text;
    EXPECT_EQ(verdict.text, c.text);
  }
}

TEST(Health, ALostClusterLinkDegradesButStillServes) {
  const ListenerStatus serving{ListenerState::Serving, {}};
  const HealthVerdict degraded = JudgeHealth(serving, serving, true);
  EXPECT_TRUE(degraded.healthy);
  EXPECT_EQ(degraded.text, "degraded: cluster link down");
  const HealthVerdict down = JudgeHealth(serving, {ListenerState::Stopped, {}}, true);
  EXPECT_FALSE(down.healthy);
  EXPECT_EQ(down.text, "control server stopped; cluster link down");
}

TEST(Health, ServiceHealthFollowsTheListeners) {
  ServiceHealth health;
  EXPECT_FALSE(health.Check().healthy);
  health.Serving(ServiceHealth::Listener::Http);
  health.Serving(ServiceHealth::Listener::Control);
  EXPECT_EQ(health.Check().text, "ok");
  health.Stopped(ServiceHealth::Listener::Http);
  EXPECT_EQ(health.Check().text, "http server stopped");
}

}  // namespace
}  // namespace wsgate::proxy
