#include "proxy/client/connection_limits.h"

namespace wsgate::proxy {

ConnectionLimits::Admission ConnectionLimits::Admit(std::string_view address) {
  if (!bounded_.load(std::memory_order_relaxed)) return {};
  std::lock_guard lock(mutex_);
  if (maxClients_ && held_ >= *maxClients_) return {nullptr, Refusal::TooManyClients};
  std::string counted;
  if (maxPerAddress_) {
    std::size_t& fromAddress = heldByAddress_[std::string(address)];
    if (fromAddress >= *maxPerAddress_) {
      return {nullptr, Refusal::TooManyFromAddress};
    }
    ++fromAddress;
    counted = address;
  }
  ++held_;
  return {std::make_unique<Ticket>(*this, std::move(counted)), Refusal::None};
}

void ConnectionLimits::SetBounds(const Settings& settings) {
  std::lock_guard lock(mutex_);
  maxClients_ = settings.MaxClients;
  maxPerAddress_ = settings.MaxClientsPerIp;
  bounded_.store(maxClients_ || maxPerAddress_, std::memory_order_relaxed);
}

void ConnectionLimits::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  --held_;
  if (address.empty()) return;
  const auto found = heldByAddress_.find(address);
  if (found != heldByAddress_.end() && --found->second == 0) heldByAddress_.erase(found);
}

}  // namespace wsgate::proxy
