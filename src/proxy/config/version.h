#pragma once

#ifndef WSGATE_VERSION
#error "WSGATE_VERSION is the project version of CMakeLists.txt, which the build defines"
#endif

namespace wsgate::proxy {

// Reported by -version, the HTTP root page and the VERSION command.
inline constexpr const char* kVersion = WSGATE_VERSION;

}  // namespace wsgate::proxy
