// What a reload applies of a file read again: each reloadable setting as the
// file has it, each restart-only one as it runs, named once when the file
// changed it; and the snapshot a reader holds stays whole across a swap.
#include "platform/shared_snapshot.h"
#include "proxy/config/reload_plan.h"
#include "proxy/config/setting_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace wsgate::proxy {
namespace {

ProxyConfig running() {
  ProxyConfig config;
  config.AdminServerAddress = "127.0.0.1:6380";
  config.HttpServerAddress = "127.0.0.1:8080";
  config.FcgiServerAddress = "127.0.0.1:9000";
  config.ScriptFileName = "/app.php";
  config.Origins = {"http://a.example"};
  config.Extra.MaxMessageBytes = 1024;
  config.Extra.MetricsServer = "127.0.0.1:9100";
  config.Extra.TlsCertFile = "/etc/cert.pem";
  config.Extra.TlsKeyFile = "/etc/key.pem";
  config.Extra.ClusterRedis = "127.0.0.1:6379";
  return config;
}

struct PlanCase {
  std::string name;
  std::function<void(ProxyConfig&)> change;
  std::vector<std::string> needRestart;
  // What the applied record must hold, checked against `running()` with the change.
  std::function<void(const ProxyConfig& applied)> check;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class Plans : public testing::TestWithParam<PlanCase> {};

TEST_P(Plans, KeepTheRestartOnlyValuesAndNameThem) {
  const PlanCase& c = GetParam();
  ProxyConfig read = running();
  c.change(read);
  const ReloadPlan plan = PlanReload(running(), read);
  EXPECT_EQ(plan.needRestart, c.needRestart);
  c.check(plan.applied);
}

const auto unchanged = [](const ProxyConfig&) {};

INSTANTIATE_TEST_SUITE_P(
    Reload, Plans,
    testing::Values(
        PlanCase{"TheSameFile", [](ProxyConfig&) {}, {}, unchanged},
        PlanCase{"ReloadableSettingsApply",
                 [](ProxyConfig& c) {
                   c.Origins = {"http://b.example"};
                   c.Extra.MaxMessageBytes = 100;
                   c.Extra.TlsCertFile = "/etc/renewed.pem";
                   c.Extra.ClientTokenSecret = "a rotated secret";
                   c.ScriptFileName = "/other.php";
                 },
                 {},
                 [](const ProxyConfig& applied) {
                   EXPECT_EQ(applied.Origins, OrignList{"http://b.example"});
                   EXPECT_EQ(applied.Extra.MaxMessageBytes, 100u);
                   EXPECT_EQ(applied.Extra.TlsCertFile, "/etc/renewed.pem");
                   EXPECT_EQ(applied.Extra.ClientTokenSecret, "a rotated secret");
                   EXPECT_EQ(applied.ScriptFileName, "/other.php");
                 }},
        PlanCase{"ListenersAndTheApplicationAddressNeedARestart",
                 [](ProxyConfig& c) {
                   c.AdminServerAddress = "127.0.0.1:1";
                   c.HttpServerAddress = "127.0.0.1:2";
                   c.FcgiServerAddress = "127.0.0.1:3";
                   c.Extra.MaxMessageBytes = 2048;
                 },
                 {"admin_server", "http_server", "fcgi_server"},
                 [](const ProxyConfig& applied) {
                   EXPECT_EQ(applied.AdminServerAddress, "127.0.0.1:6380");
                   EXPECT_EQ(applied.HttpServerAddress, "127.0.0.1:8080");
                   EXPECT_EQ(applied.FcgiServerAddress, "127.0.0.1:9000");
                   EXPECT_EQ(applied.Extra.MaxMessageBytes, 2048u);
                 }},
        PlanCase{"RestartOnlyRowsKeepTheirValueSetOrAbsent",
                 [](ProxyConfig& c) {
                   c.Extra.MetricsServer.reset();
                   c.Extra.ClusterRedis = "127.0.0.1:7000";
                   c.Extra.AdminPassword = "new";
                   c.Extra.FcgiKeepConn = true;
                 },
                 {"admin_password", "metrics_server", "fcgi_keep_conn", "cluster_redis"},
                 [](const ProxyConfig& applied) {
                   EXPECT_EQ(applied.Extra.MetricsServer, "127.0.0.1:9100");
                   EXPECT_EQ(applied.Extra.ClusterRedis, "127.0.0.1:6379");
                   EXPECT_FALSE(applied.Extra.AdminPassword);
                   EXPECT_FALSE(applied.Extra.FcgiKeepConn);
                 }},
        PlanCase{"ADefaultSpelledOutIsNoChange", [](ProxyConfig& c) { c.Extra.FcgiKeepConn = false; },
                 {"fcgi_keep_conn"},
                 [](const ProxyConfig& applied) { EXPECT_FALSE(applied.Extra.FcgiKeepConn.has_value()); }},
        PlanCase{"PlainHttpInsteadOfTlsNeedsARestart",
                 [](ProxyConfig& c) {
                   c.Extra.TlsCertFile.reset();
                   c.Extra.TlsKeyFile.reset();
                 },
                 {"tls_cert_file", "tls_key_file"},
                 [](const ProxyConfig& applied) {
                   EXPECT_TRUE(applied.Extra.tls());
                   EXPECT_EQ(applied.Extra.TlsKeyFile, "/etc/key.pem");
                 }}),
    [](const auto& info) { return info.param.name; });

TEST(Plans, EveryRestartOnlyRowIsKept) {
  // Each row's element set to a value of its own kind, one row at a time.
  ForEachSettingRow([](const auto& row) {
    if (row.reloadable) return;
    ProxyConfig read = running();
    ProxyConfig base = running();
    base.Extra.*row.field = std::nullopt;
    read.Extra.*row.field = typename std::remove_cvref_t<decltype(row)>::Value{};
    const ReloadPlan plan = PlanReload(base, read);
    EXPECT_EQ(plan.needRestart, std::vector<std::string>{std::string(row.element)}) << row.element;
    EXPECT_FALSE((plan.applied.Extra.*row.field).has_value()) << row.element;
  });
}

TEST(SharedSnapshot, AReaderSeesOneWholeValueWhileItIsReplaced) {
  struct Pair {
    int first;
    int second;
  };
  platform::SharedSnapshot<const Pair> snapshot(std::make_shared<const Pair>(Pair{0, 0}));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 20000; ++i) snapshot.Replace(std::make_shared<const Pair>(Pair{i, -i}));
    done = true;
  });
  int last = 0;
  while (!done) {
    const std::shared_ptr<const Pair> seen = snapshot.Current();
    ASSERT_EQ(seen->first, -seen->second);
    ASSERT_GE(seen->first, last);  // never an older value after a newer one
    last = seen->first;
  }
  writer.join();
  EXPECT_EQ(snapshot.Current()->first, 20000);
}

}  // namespace
}  // namespace wsgate::proxy
