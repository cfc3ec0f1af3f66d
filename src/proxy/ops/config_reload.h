#pragma once
// The configuration read again while the service runs (on SIGHUP): a file
// with any error changes nothing and is counted as a failure; a sound one is
// applied at once, where a setting can change while running, and every
// restart-only element it changed is named and keeps its running value.
// ReloadConfig blocks on the file and on OpenSSL, so it runs off the io
// threads, one call at a time; what it applies is read by the io threads
// through the snapshots it replaces.
#include "platform/shared_snapshot.h"
#include "platform/tls/stream_fwd.h"
#include "proxy/gateway/gateway.h"

#include <memory>
#include <string>

namespace wsgate::redis {
class Server;
}

namespace wsgate::proxy {

// What a reload acts on; each outlives the ConfigReload.
struct ReloadTargets {
  Gateway& gateway;
  redis::Server& controlServer;
  // The listener's TLS context; null for plain HTTP.
  std::shared_ptr<platform::SharedSnapshot<platform::tls::Context>> tls;
  std::string configFile;
};

class ConfigReload {
 public:
  explicit ConfigReload(ReloadTargets targets) : targets_(std::move(targets)) {}

  // One reload, logged from "reload config" on with the start-up's lines and
  // errors, and recorded in the gateway's stats; whether it was applied.
  bool ReloadConfig();

 private:
  // Logs the refusal and counts it; false, for ReloadConfig to return.
  bool refuse(const std::string& error);

  ReloadTargets targets_;
};

}  // namespace wsgate::proxy
