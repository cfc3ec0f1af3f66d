#pragma once
// What the service tells systemd while it runs, when systemd asked to be
// told (NOTIFY_SOCKET): READY=1 once every listener accepts; from then on
// the client count as STATUS= every kStatusPeriod, and WATCHDOG=1 at half
// the watchdog period, when systemd set one. The stop and a reload tell
// their own states through the notifier.
//
// The ticks run on `executor`, which one thread runs. ListenerAccepting may
// be called from any thread.
#include "platform/systemd_notifier.h"
#include "platform/ticker.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace wsgate::proxy {

class RequestClients;

class SystemdReporter : public std::enable_shared_from_this<SystemdReporter> {
 public:
  // `notifier` and `clients` outlive the reporter; `listeners` is how many
  // must accept before the service is ready.
  SystemdReporter(boost::asio::any_io_executor executor, const platform::SystemdNotifier& notifier,
                  RequestClients& clients, std::size_t listeners);

  // One more listener accepts; the last of them makes the service ready.
  void ListenerAccepting();

 private:
  void ready();
  void reportClients();

  const boost::asio::any_io_executor executor_;
  const platform::SystemdNotifier& notifier_;
  RequestClients& clients_;
  std::atomic<std::size_t> listenersToCome_;
  platform::Ticker status_;
  // Half the watchdog's period, when systemd set one.
  const std::optional<std::chrono::microseconds> watchdogInterval_;
  platform::Ticker watchdog_;
};

}  // namespace wsgate::proxy
