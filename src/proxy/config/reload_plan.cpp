#include "proxy/config/reload_plan.h"

#include "proxy/config/setting_table.h"

#include <optional>
#include <string_view>

namespace wsgate::proxy {

namespace {

// A setting's value as its kind spells it, or none while it is absent; two
// values are the same setting when they spell the same.
template <typename Row>
std::optional<std::string> spelled(const Row& row, const Settings& settings) {
  const auto& set = settings.*row.field;
  if (!set) return std::nullopt;
  return row.kind.Show(*set);
}

}  // namespace

ReloadPlan PlanReload(const ProxyConfig& running, ProxyConfig read) {
  ReloadPlan plan;
  const auto keep = [&plan](std::string_view element, auto& readValue, const auto& runningValue) {
    if (readValue == runningValue) return;
    readValue = runningValue;
    plan.needRestart.emplace_back(element);
  };
  keep("admin_server", read.AdminServerAddress, running.AdminServerAddress);
  keep("http_server", read.HttpServerAddress, running.HttpServerAddress);
  // Kept connections are opened to the address they were made for.
  keep("fcgi_server", read.FcgiServerAddress, running.FcgiServerAddress);
  ForEachSettingRow([&](const auto& row) {
    if (row.reloadable || spelled(row, read.Extra) == spelled(row, running.Extra)) return;
    read.Extra.*row.field = running.Extra.*row.field;
    plan.needRestart.emplace_back(row.element);
  });
  if (read.Extra.tls() != running.Extra.tls()) {
    keep("tls_cert_file", read.Extra.TlsCertFile, running.Extra.TlsCertFile);
    keep("tls_key_file", read.Extra.TlsKeyFile, running.Extra.TlsKeyFile);
  }
  plan.applied = std::move(read);
  return plan;
}

}  // namespace wsgate::proxy
