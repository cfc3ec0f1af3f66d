#pragma once
// Message bytes: one immutable buffer shared by the WebSocket read, the event,
// the FastCGI request and every push, so a message is never copied on its way.
#include <memory>
#include <string>

namespace wsgate::platform {

using Bytes = std::shared_ptr<const std::string>;

inline Bytes MakeBytes(std::string data) { return std::make_shared<const std::string>(std::move(data)); }

}  // namespace wsgate::platform
