#include "proxy/client/connection_limits.h"

namespace wsgate::proxy {

ConnectionLimits::Admission ConnectionLimits::Admit(std::string_view address) {
  if (!maxClients_ && !maxPerAddress_) return {};
  std::lock_guard lock(mutex_);
  if (maxClients_ && held_ >= *maxClients_) return {nullptr, Refusal::TooManyClients};
  if (maxPerAddress_) {
    std::size_t& fromAddress = heldByAddress_[std::string(address)];
    if (fromAddress >= *maxPerAddress_) {
      return {nullptr, Refusal::TooManyFromAddress};
    }
    ++fromAddress;
  }
  ++held_;
  return {std::make_unique<Ticket>(*this, std::string(address)), Refusal::None};
}

void ConnectionLimits::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  --held_;
  if (!maxPerAddress_) return;
  const auto found = heldByAddress_.find(address);
  if (found != heldByAddress_.end() && --found->second == 0) heldByAddress_.erase(found);
}

}  // namespace wsgate::proxy
