#pragma once
// welcome_message: the first frame a new client gets names the UUID it was
// registered under, so a client that connected without one learns it.
#include "platform/bytes.h"

#include <string_view>

namespace wsgate::proxy {

// {"type":"welcome","uuid":"..."}, the UUID JSON-escaped.
platform::Bytes WelcomeMessage(std::string_view uuid);

}  // namespace wsgate::proxy
