#pragma once
// Random (version 4) UUIDs in their 36-character lower-case text form.
#include <string>

namespace wsgate::platform {

// Draws from the operating system's entropy source; safe from any thread.
std::string NewUuidV4();

}  // namespace wsgate::platform
