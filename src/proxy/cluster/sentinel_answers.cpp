#include "proxy/cluster/sentinel_answers.h"

#include "proxy/config/setting_kinds.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace wsgate::proxy {

namespace {

// A DNS name is at most 253 bytes; an address literal is shorter.
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kSwitchWords = 5;

bool isPrintableWord(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> SentinelMasterAddress(std::string_view host, std::string_view port) {
  if (host.empty() || host.size() > kMaxHostBytes || !isPrintableWord(host) ||
      host.find_first_of("[]/") != std::string_view::npos || !isDigits(port))
    return std::nullopt;
  std::string address = host.find(':') == std::string_view::npos ? fmt::format("{}:{}", host, port)
                                                                  : fmt::format("[{}]:{}", host, port);
  if (!IsRedisAddress(address)) return std::nullopt;
  return address;
}

std::optional<std::string> SwitchedMasterAddress(std::string_view message, std::string_view masterName) {
  std::array<std::string_view, kSwitchWords> words;
  for (std::size_t i = 0; i + 1 < kSwitchWords; ++i) {
    const std::size_t blank = message.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    words[i] = message.substr(0, blank);
    message.remove_prefix(blank + 1);
  }
  // The port is the rest: a blank in it makes it no port.
  words.back() = message;
  if (words[0] != masterName) return std::nullopt;
  return SentinelMasterAddress(words[3], words[4]);
}

}  // namespace wsgate::proxy
