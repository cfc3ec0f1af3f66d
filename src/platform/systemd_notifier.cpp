#include "platform/systemd_notifier.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace wsgate::platform {

namespace {

// A period systemd was given in error (a microsecond) must not make the
// service do nothing but tell it that it lives.
constexpr std::chrono::microseconds kShortestWatchdogInterval{1000};

}  // namespace

SystemdNotifier::SystemdNotifier() : enabled_(std::getenv("NOTIFY_SOCKET") != nullptr) {}

void SystemdNotifier::send(const char* state) const {
  // Keeps NOTIFY_SOCKET set: a reload later tells systemd through it again.
  if (enabled_) sd_notify(0, state);
}

void SystemdNotifier::Ready() const { send("READY=1"); }

void SystemdNotifier::Reloading() const {
  if (!enabled_) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto micros = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                      static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", micros).c_str());
}

void SystemdNotifier::Stopping() const { send("STOPPING=1"); }

void SystemdNotifier::Status(std::string_view text) const {
  if (enabled_) send(fmt::format("STATUS={}", text).c_str());
}

void SystemdNotifier::Watchdog() const { send("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> SystemdNotifier::WatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::nullopt;
  return std::max(std::chrono::microseconds(usec / 2), kShortestWatchdogInterval);
}

}  // namespace wsgate::platform
