#pragma once
// Texts of the request errors. The "\r\n" inside them is four printable
// characters, not a line end: clients have long matched these texts.
#include <cstdint>
#include <string>
#include <string_view>

namespace wsgate::redis {

std::string malformed(std::string_view expected, std::string_view got);
std::string malformedLength(std::int64_t expected, std::int64_t got);
std::string malformedMissingCRLF();

}  // namespace wsgate::redis
