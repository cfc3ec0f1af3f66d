#pragma once
// The bounds on how many WebSocket clients are connected at once, in all and
// from one address (max_clients, max_clients_per_ip). A handshake takes a
// place before its 101 goes out and holds it, as a ticket, for as long as its
// connection lasts. Safe from any thread: each call holds a lock for a short
// section that never suspends.
#include "platform/log_throttle.h"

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
      : maxClients_(maxClients), maxPerAddress_(maxPerAddress) {}
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // A place taken; gives it back when destroyed.
  class Ticket {
   public:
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

 private:
  void release(const std::string& address);

  const std::optional<std::size_t> maxClients_;
  const std::optional<std::size_t> maxPerAddress_;
  platform::LogThrottle refusalLog_;
  std::mutex mutex_;
  std::size_t held_ = 0;
  // Kept only with a bound per address; an address leaves once it holds none.
  std::unordered_map<std::string, std::size_t> heldByAddress_;
};

}  // namespace wsgate::proxy
