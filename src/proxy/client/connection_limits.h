#pragma once
// The bounds on how many WebSocket clients are connected at once, in all and
// from one address (max_clients, max_clients_per_ip). A handshake takes a
// place before its 101 goes out and holds it, as a ticket, for as long as its
// connection lasts. The bounds may change while clients are connected (a
// reload): a changed bound counts every client that holds a place, and a
// bound set where there was none counts the clients admitted after it.
// Safe from any thread: each call holds a lock for a short section that
// never suspends.
#include "platform/log_throttle.h"
#include "proxy/config/settings.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wsgate::proxy {

class ConnectionLimits {
 public:
  // A bound left empty is no bound.
  ConnectionLimits(std::optional<std::size_t> maxClients, std::optional<std::size_t> maxPerAddress)
      : bounded_(maxClients || maxPerAddress), maxClients_(maxClients), maxPerAddress_(maxPerAddress) {}
  // max_clients and max_clients_per_ip of `settings`.
  explicit ConnectionLimits(const Settings& settings)
      : ConnectionLimits(settings.MaxClients, settings.MaxClientsPerIp) {}
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // A place taken; gives it back when destroyed.
  class Ticket {
   public:
    // `address` is empty when the place was not counted under its address.
    Ticket(ConnectionLimits& limits, std::string address) : limits_(limits), address_(std::move(address)) {}
    ~Ticket() { limits_.release(address_); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    ConnectionLimits& limits_;
    const std::string address_;
  };

  enum class Refusal { None, TooManyClients, TooManyFromAddress };
  struct Admission {
    std::unique_ptr<Ticket> ticket;  // null when refused, or without a bound
    Refusal refusal = Refusal::None;
  };
  // Takes a place for a client from `address` (the host alone, no port);
  // the total bound is judged first.
  Admission Admit(std::string_view address);
  // Whether a refusal may be logged now: at most one line a second.
  bool LogRefusalNow() { return refusalLog_.Allow(); }
  // The bounds of `settings` for the handshakes from now on.
  void SetBounds(const Settings& settings);

 private:
  void release(const std::string& address);

  platform::LogThrottle refusalLog_;
  std::mutex mutex_;
  // Read without the lock only to skip it: a handshake racing a reload
  // that sets the first bound may pass uncounted, as one just before it.
  std::atomic<bool> bounded_;
  std::optional<std::size_t> maxClients_;     // guarded by mutex_
  std::optional<std::size_t> maxPerAddress_;  // guarded by mutex_
  std::size_t held_ = 0;
  // Kept only with a bound per address; an address leaves once it holds none.
  std::unordered_map<std::string, std::size_t> heldByAddress_;
};

}  // namespace wsgate::proxy
