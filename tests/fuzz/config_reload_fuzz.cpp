// A reload of arbitrary document bytes against a running configuration that
// sets every restart-only element: each reloadable setting must come from
// the file, each restart-only one from the running record, and exactly the
// restart-only elements the file changed are named, each once.
#include "fuzz_check.h"
#include "proxy/config/reload_plan.h"
#include "proxy/config/setting_table.h"
#include "proxy/config/xml_decode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace wsgate::proxy;

const ProxyConfig& runningConfig() {
  static const ProxyConfig running = [] {
    ProxyConfig config;
    const std::string error = DecodeXmlConfig(
        "<c><admin_server>127.0.0.1:6380</admin_server><http_server>:8080</http_server>"
        "<fcgi_server>127.0.0.1:9000</fcgi_server><metrics_server>:9100</metrics_server>"
        "<admin_password>pw</admin_password><tls_cert_file>/c.pem</tls_cert_file><tls_key_file>/k.pem</tls_key_file>"
        "<fcgi_keep_conn>on</fcgi_keep_conn><fcgi_max_conns>8</fcgi_max_conns>"
        "<cluster_redis>127.0.0.1:6379</cluster_redis><cluster_name>n</cluster_name>"
        "<cluster_password>cp</cluster_password></c>",
        config, nullptr);
    wsgate::fuzz::Require(error.empty(), "the running document does not decode");
    return config;
  }();
  return running;
}

template <typename Row>
std::optional<std::string> spelled(const Row& row, const Settings& settings) {
  const auto& set = settings.*row.field;
  return set ? std::optional<std::string>(row.kind.Show(*set)) : std::nullopt;
}

std::size_t named(const std::vector<std::string>& names, std::string_view element) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), element));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using wsgate::fuzz::Require;
  ProxyConfig read;
  if (!DecodeXmlConfig(std::string_view(reinterpret_cast<const char*>(data), size), read, nullptr).empty()) return 0;
  const ProxyConfig& running = runningConfig();
  const ReloadPlan plan = PlanReload(running, read);
  const bool tlsSwitch = read.Extra.tls() != running.Extra.tls();
  std::size_t changedRestartOnly = 0;
  ForEachSettingRow([&](const auto& row) {
    const bool fixed = !row.reloadable || (tlsSwitch && row.element.starts_with("tls_"));
    const auto& source = fixed ? running.Extra : read.Extra;
    Require(spelled(row, plan.applied.Extra) == spelled(row, source), "a setting came from the wrong record");
    const bool changed = fixed && spelled(row, read.Extra) != spelled(row, running.Extra);
    changedRestartOnly += changed;
    Require(named(plan.needRestart, row.element) == (changed ? 1u : 0u), "a restart-only element named wrongly");
  });
  for (auto [element, readValue, runningValue, appliedValue] :
       {std::tuple{"admin_server", &read.AdminServerAddress, &running.AdminServerAddress,
                   &plan.applied.AdminServerAddress},
        std::tuple{"http_server", &read.HttpServerAddress, &running.HttpServerAddress, &plan.applied.HttpServerAddress},
        std::tuple{"fcgi_server", &read.FcgiServerAddress, &running.FcgiServerAddress,
                   &plan.applied.FcgiServerAddress}}) {
    Require(*appliedValue == *runningValue, "a listener address came from the file");
    const bool changed = *readValue != *runningValue;
    changedRestartOnly += changed;
    Require(named(plan.needRestart, element) == (changed ? 1u : 0u), "a listener named wrongly");
  }
  Require(plan.needRestart.size() == changedRestartOnly, "an element named that is no restart-only change");
  Require(plan.applied.Origins == read.Origins && plan.applied.ScriptFileName == read.ScriptFileName,
          "a record field that reloads did not come from the file");
  return 0;
}
