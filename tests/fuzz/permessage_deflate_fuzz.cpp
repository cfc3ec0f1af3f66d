// The permessage-deflate negotiation on arbitrary Sec-WebSocket-Extensions
// values (one a line). The first input byte chooses the server's window. An
// agreement never grants a window larger than the server's or one outside
// the protocol's range, and the answer written for it is itself an offer
// the server accepts with the same window.
#include "fuzz_check.h"
#include "platform/websocket/permessage_deflate.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace wsgate::platform::websocket;
using wsgate::fuzz::Require;

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) return lines;
    text.remove_prefix(newline + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const DeflatePolicy policy{kMinDeflateWindowBits + data[0] % 8, 256};
  const auto values = Lines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const auto agreement = NegotiateDeflate(values, policy);
  if (!agreement) return 0;
  Require(agreement->windowBits >= kMinDeflateWindowBits && agreement->windowBits <= policy.windowBits,
          "a window outside what the server allows");
  const std::string response = DeflateResponse(*agreement);
  const std::vector<std::string_view> again = {response};
  Require(NegotiateDeflate(again, DeflatePolicy{kMaxDeflateWindowBits, 256}) == agreement,
          "the answer is not an offer of the same agreement");
  return 0;
}
