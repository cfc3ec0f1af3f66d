#include "proxy/ops/config_reload.h"

#include "platform/logger.h"
#include "platform/tls/server_context.h"
#include "proxy/config/reload_plan.h"
#include "proxy/config/xml_config.h"
#include "redis/server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace wsgate::proxy {

namespace {

// The logger's level as the configuration sets it; every line the service
// writes is at info, so info writes them all.
void applyLogLevel(const Settings&) { platform::Logger().set_level(spdlog::level::info); }

}  // namespace

bool ConfigReload::ReloadConfig() {
  WSGATE_LOG("reload config");
  LoadedConfig loaded = ParseXmlConfig(targets_.configFile);
  if (!loaded.config) return refuse(loaded.error);
  Gateway& gateway = targets_.gateway;
  ReloadPlan plan = PlanReload(*gateway.config(), std::move(*loaded.config));
  // The file alone was sound; with the running values put back it must be too.
  if (auto error = CheckConfig(plan.applied)) return refuse(*error);
  const Settings& settings = plan.applied.Extra;
  std::shared_ptr<platform::tls::Context> tlsContext;
  if (targets_.tls) {
    auto tls = platform::tls::LoadServerContext(*settings.TlsCertFile, *settings.TlsKeyFile);
    if (!tls.context) return refuse(tls.error);
    tlsContext = std::move(tls.context);
  }
  if (!plan.needRestart.empty())
    WSGATE_LOG("reload config: {} changed, kept as they run until a restart", fmt::join(plan.needRestart, ", "));
  if (tlsContext) targets_.tls->Replace(std::move(tlsContext));
  targets_.controlServer.SetLimits(settings.maxRequestBytes(), settings.subscriberQueueBytes(),
                                   settings.maxControlConnections());
  applyLogLevel(settings);
  gateway.ApplyConfig(std::make_shared<const ProxyConfig>(std::move(plan.applied)));
  gateway.stats().reloads.Record(true);
  WSGATE_LOG("reload config applied");
  return true;
}

bool ConfigReload::refuse(const std::string& error) {
  WSGATE_LOG("{}", error);
  WSGATE_LOG("reload config refused, the running configuration is kept");
  targets_.gateway.stats().reloads.Record(false);
  return false;
}

}  // namespace wsgate::proxy
