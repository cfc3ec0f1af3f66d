#pragma once
// The listener's TLS settings, made once at start-up and shared by every
// connection: TLS 1.2 at least, the server's cipher order, no compression,
// no renegotiation.
#include "platform/tls/stream_fwd.h"

#include <memory>
#include <string>

namespace wsgate::platform::tls {

struct LoadedContext {
  std::shared_ptr<Context> context;  // null when loading failed
  std::string error;                 // names the file and OpenSSL's reason
};

// Reads the PEM certificate chain and its private key, and checks that they match.
LoadedContext LoadServerContext(const std::string& certificateChainFile, const std::string& privateKeyFile);

}  // namespace wsgate::platform::tls
