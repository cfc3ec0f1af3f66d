#pragma once
// The token verifier of the configuration a handshake runs under, made once
// per configuration: a reload that rotates the key reaches the handshakes
// that start after it, and the others keep the key they began with. Safe
// from any thread: each call holds a lock only to compare and copy pointers.
#include "proxy/config/config.h"
#include "proxy/websocket/token_verifier.h"

#include <memory>
#include <mutex>

namespace wsgate::proxy {

class TokenVerifierCache {
 public:
  // Null unless `config` asks for tokens.
  std::shared_ptr<const TokenVerifier> For(const std::shared_ptr<const ProxyConfig>& config) {
    std::lock_guard lock(mutex_);
    if (config != madeFor_) {
      // Kept with the verifier, so its address cannot be taken by another record meanwhile.
      madeFor_ = config;
      verifier_ = TokenVerifier::FromSettings(config->Extra);
    }
    return verifier_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const ProxyConfig> madeFor_;
  std::shared_ptr<const TokenVerifier> verifier_;
};

}  // namespace wsgate::proxy
