#include "proxy/ops/health.h"

#include <fmt/format.h>

namespace wsgate::proxy {

namespace {

// Empty while the listener serves.
std::string trouble(std::string_view name, const ListenerStatus& status) {
  switch (status.state) {
    case ListenerState::Serving: return {};
    case ListenerState::Starting: return fmt::format("{} starting", name);
    case ListenerState::Failed: return fmt::format("{} not listening: {}", name, status.error);
    case ListenerState::Stopped: return fmt::format("{} stopped", name);
  }
  return {};
}

}  // namespace

HealthVerdict JudgeHealth(const ListenerStatus& http, const ListenerStatus& control, bool clusterLinkDown) {
  std::string text = trouble("http server", http);
  const std::string controlTrouble = trouble("control server", control);
  if (!text.empty() && !controlTrouble.empty()) text += "; ";
  text += controlTrouble;
  if (text.empty()) return {true, clusterLinkDown ? "degraded: cluster link down" : "ok"};
  if (clusterLinkDown) text += "; cluster link down";
  return {false, std::move(text)};
}

HealthVerdict ServiceHealth::Check(bool clusterLinkDown) const {
  std::lock_guard lock(mutex_);
  return JudgeHealth(http_, control_, clusterLinkDown);
}

void ServiceHealth::set(Listener listener, ListenerStatus status) {
  std::lock_guard lock(mutex_);
  (listener == Listener::Http ? http_ : control_) = std::move(status);
}

}  // namespace wsgate::proxy
