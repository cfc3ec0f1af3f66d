/*
 * Formats the texts for malformed requests; they name what arrived before what was expected, the
 * reverse of the parameter order, so "$" expected and "*" received gives "'* does not match $".
 */
#include "redis/request_errors.h"

#include <fmt/format.h>

namespace wsgate::redis {

std::string malformed(std::string_view expected, std::string_view got) {
  return fmt::format("Mailformed request:'{} does not match {}\\r\\n'", got, expected);
}

std::string malformedLength(std::int64_t expected, std::int64_t got) {
  return fmt::format("Mailformed request: argument length '{} does not match {}\\r\\n'", got, expected);
}

std::string malformedMissingCRLF() { return "Mailformed request: line should end with \\r\\n"; }

}  // namespace wsgate::redis
