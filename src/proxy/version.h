#pragma once

namespace wsgate::proxy {

// Reported by -version, the HTTP root page and the VERSION command.
inline constexpr const char* kVersion = "0.0.6";

}  // namespace wsgate::proxy
