#include "proxy/ops/systemd_reporter.h"

#include "proxy/client/registry.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace wsgate::proxy {

namespace {

using namespace std::chrono_literals;

// Often enough for `systemctl status`, rare enough that 100,000 clients
// coming and going cost systemd nothing.
constexpr std::chrono::seconds kStatusPeriod = 5s;

}  // namespace

SystemdReporter::SystemdReporter(boost::asio::any_io_executor executor, const platform::SystemdNotifier& notifier,
                                 RequestClients& clients, std::size_t listeners)
    : executor_(executor),
      notifier_(notifier),
      clients_(clients),
      listenersToCome_(listeners),
      status_(executor, kStatusPeriod),
      watchdogInterval_(platform::SystemdNotifier::WatchdogInterval()),
      // A period for a ticker that never starts.
      watchdog_(executor, watchdogInterval_.value_or(kStatusPeriod)) {}

void SystemdReporter::ListenerAccepting() {
  if (--listenersToCome_ != 0) return;
  boost::asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ready();
  });
}

void SystemdReporter::ready() {
  if (!notifier_.Enabled()) return;
  notifier_.Ready();
  reportClients();
  status_.Start(weak_from_this(), [this] { reportClients(); });
  if (watchdogInterval_) watchdog_.Start(weak_from_this(), [this] { notifier_.Watchdog(); });
}

void SystemdReporter::reportClients() { notifier_.Status(fmt::format("clients: {}", clients_.Number())); }

}  // namespace wsgate::proxy
