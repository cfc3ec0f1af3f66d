#pragma once
// Tells systemd how the service is doing, through the socket that
// NOTIFY_SOCKET names (the sd_notify protocol). Without that variable every
// call does nothing, so the service runs the same outside systemd. Each call
// sends one datagram; safe from any thread.
#include <chrono>
#include <optional>
#include <string_view>

namespace wsgate::platform {

class SystemdNotifier {
 public:
  // Reads NOTIFY_SOCKET once: whether there is anyone to tell.
  SystemdNotifier();

  bool Enabled() const { return enabled_; }
  // READY=1: the service serves, or a reload has ended.
  void Ready() const;
  // RELOADING=1 with MONOTONIC_USEC, the monotonic clock now, by which
  // systemd tells this reload from an earlier one; Ready ends it.
  void Reloading() const;
  // STOPPING=1: the stop has begun.
  void Stopping() const;
  // STATUS=<text>, shown by `systemctl status`; `text` holds no newline.
  void Status(std::string_view text) const;
  // WATCHDOG=1: the service is alive.
  void Watchdog() const;

  // How often Watchdog must be called: half the period systemd set in
  // WATCHDOG_USEC for this process, or none when it set none.
  static std::optional<std::chrono::microseconds> WatchdogInterval();

 private:
  void send(const char* state) const;

  bool enabled_;
};

}  // namespace wsgate::platform
