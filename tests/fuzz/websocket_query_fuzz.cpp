// The query of an upgrade request target and the Client UUID taken from it,
// on arbitrary target bytes. Pairs are independent: the whole query must give
// what its pairs give one by one, in order; escaping every decoded byte again
// must give the same values back; an empty "uuid" leaves the choice to a
// fresh random UUID, which must be a well-formed version 4 one. A client id
// is taken exactly when it is UTF-8 (by an independent decoder) without a C0
// control or DEL.
#include "fuzz_check.h"
#include "platform/http/mux.h"
#include "platform/uuid.h"
#include "proxy/client/client_id.h"
#include "proxy/client/query.h"

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace wsgate;
using fuzz::Require;

std::string EscapeAll(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

bool IsUuidV4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const std::string_view raw = platform::http::TargetQuery(target);
  Require(raw.find('#') == std::string_view::npos, "fragment in the query");
  const proxy::ParsedQuery whole = proxy::ParseQuery(raw);

  // The same query parsed one pair at a time.
  proxy::QueryValues values;
  std::optional<std::string> firstError;
  std::string uuid;
  bool uuidSeen = false;
  for (std::string_view rest = raw;;) {
    const std::size_t separator = rest.find_first_of("&;");
    const proxy::ParsedQuery pair = proxy::ParseQuery(rest.substr(0, separator));
    Require(pair.values.size() <= 1, "one pair gave several keys");
    if (pair.error && !firstError) firstError = pair.error;
    for (const auto& [key, list] : pair.values) {
      Require(list.size() == 1, "one pair gave several values");
      values[key].push_back(list.front());
      if (key == "uuid" && !uuidSeen) uuid = list.front(), uuidSeen = true;
    }
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  Require(whole.values == values, "query values differ from those of its pairs");
  Require(whole.error == firstError, "query error is not that of its first bad pair");
  Require(proxy::FirstQueryValue(whole.values, "uuid") == uuid, "Client UUID is not the first uuid value");

  std::string escaped;
  for (const auto& [key, list] : whole.values) {
    for (const auto& value : list) escaped += EscapeAll(key) + '=' + EscapeAll(value) + '&';
  }
  const proxy::ParsedQuery again = proxy::ParseQuery(escaped);
  Require(!again.error && again.values == whole.values, "escaped values do not decode to themselves");

  const bool hasControl = std::any_of(uuid.begin(), uuid.end(), [](char c) {
    return static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F;
  });
  const bool taken = !proxy::ClientIdFault(uuid);
  Require(taken == (!hasControl && fuzz::IsValidUtf8(uuid)), "client id check disagrees with the oracle");

  if (uuid.empty()) Require(IsUuidV4(platform::NewUuidV4()), "fresh Client UUID is not a version 4 UUID");
  return 0;
}
