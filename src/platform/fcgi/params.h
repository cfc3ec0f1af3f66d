#pragma once
// CGI variables of a request and their PARAMS records.
#include "platform/fcgi/result.h"

#include <cstddef>
#include <string>
#include <vector>

namespace wsgate::platform::fcgi {

struct Param {
  std::string Name;
  std::string Value;
};

// Names are unique; the order is the order of sending.
using Params = std::vector<Param>;

// A pair must fit one record with both lengths in their four-byte form:
// php-fpm reads the pairs of each record on their own and drops a request
// whose pair spans two. A longer value is cut to MaxWholeValueBytes; a caller
// that must not lose a byte checks first.
inline constexpr std::size_t kMaxPairBytes = 65492;

// The longest value that goes whole with a name of `nameBytes` bytes.
constexpr std::size_t MaxWholeValueBytes(std::size_t nameBytes) {
  return nameBytes < kMaxPairBytes ? kMaxPairBytes - nameBytes : 0;
}

// The PARAMS records carrying every pair, in order, each a whole record with
// header and padding; the empty record that ends the stream is not among them.
// Pairs never span two records. Fails only for a name longer than kMaxPairBytes.
Result<std::vector<std::string>> EncodeParams(const Params& params);

}  // namespace wsgate::platform::fcgi
