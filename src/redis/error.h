#pragma once
// Error values of the control server: absent on success, else the error's text.
#include <optional>
#include <string>

namespace wsgate::redis {

using Error = std::optional<std::string>;

// What Stop returns when connections outlive its limit.
extern const std::string ErrStopServerTimeout;

}  // namespace wsgate::redis
