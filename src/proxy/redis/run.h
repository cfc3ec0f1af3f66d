#pragma once

namespace wsgate::proxy {

// The running service: serves the control port and the HTTP side until the
// first SIGINT or SIGTERM, then stops both in order and returns.
void Run();

}  // namespace wsgate::proxy
