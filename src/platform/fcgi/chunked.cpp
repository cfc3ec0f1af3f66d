#include "platform/fcgi/chunked.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace wsgate::platform::fcgi {
namespace {

// More hex digits than this would overflow the size.
constexpr std::size_t kMaxChunkSizeDigits = 16;

constexpr std::string_view kMalformed = "malformed chunked encoding";
constexpr std::string_view kEndedEarly = "unexpected EOF";

std::optional<std::uint64_t> ParseChunkSize(std::string_view line) {
  if (const auto extension = line.find(';'); extension != std::string_view::npos) line = line.substr(0, extension);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() || line.size() > kMaxChunkSizeDigits) return std::nullopt;
  std::uint64_t size = 0;
  for (const char c : line) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    size = size * 16 + static_cast<std::uint64_t>(digit);
  }
  return size;
}

}  // namespace

std::optional<std::string> DecodeChunked(std::string& data) {
  std::size_t read = 0;
  std::size_t write = 0;
  for (;;) {
    const std::size_t lineFeed = data.find('\n', read);
    if (lineFeed == std::string::npos) return std::string(kEndedEarly);
    const auto size = ParseChunkSize(std::string_view(data).substr(read, lineFeed - read));
    if (!size) return std::string(kMalformed);
    read = lineFeed + 1;
    if (*size == 0) {
      data.resize(write);
      return std::nullopt;
    }
    if (data.size() - read < *size) return std::string(kEndedEarly);
    std::memmove(data.data() + write, data.data() + read, *size);
    write += *size;
    read += *size;
    // Each chunk's data ends with a line end.
    const std::string_view rest = std::string_view(data).substr(read);
    if (rest.starts_with("\r\n")) {
      read += 2;
    } else if (rest.starts_with('\n')) {
      read += 1;
    } else if (rest.empty() || rest == "\r") {
      return std::string(kEndedEarly);
    } else {
      return std::string(kMalformed);
    }
  }
}

}  // namespace wsgate::platform::fcgi
