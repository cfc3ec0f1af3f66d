#include "proxy/ops/config_reload.h"

#include "platform/logger.h"
#include "platform/tls/server_context.h"
#include "proxy/config/reload_plan.h"
#include "proxy/config/xml_config.h"
#include "redis/server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace wsgate::proxy {

bool ConfigReload::ReloadConfig() {
  WSGATE_LOG(Info, "reload config");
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
    WSGATE_LOG(Warn, "reload config: {} changed, kept as they run until a restart", fmt::join(plan.needRestart, ", "));
  if (tlsContext) targets_.tls->Replace(std::move(tlsContext));
  targets_.controlServer.SetLimits(settings.maxRequestBytes(), settings.subscriberQueueBytes(),
                                   settings.maxControlConnections());
  gateway.ApplyConfig(std::make_shared<const ProxyConfig>(std::move(plan.applied)));
  gateway.stats().reloads.Record(true);
  WSGATE_LOG(Info, "reload config applied");
  return true;
}

bool ConfigReload::refuse(const std::string& error) {
  // A sound file sets the log's level and format as it is read; a refusal
  // found later puts back the running ones.
  ApplyLogSettings(targets_.gateway.config()->Extra);
  WSGATE_LOG(Warn, "{}", error);
  WSGATE_LOG(Warn, "reload config refused, the running configuration is kept");
  targets_.gateway.stats().reloads.Record(false);
  return false;
}

}  // namespace wsgate::proxy
