#pragma once
// CGI variables of a request and their PARAMS records.
#include "platform/fcgi/result.h"

#include <string>
#include <vector>

namespace wsgate::platform::fcgi {

struct Param {
  std::string Name;
  std::string Value;
};

// Names are unique; the order is the order of sending.
using Params = std::vector<Param>;

// A pair must fit one record with both lengths in their four-byte form, so a
// longer value is cut to kMaxPairBytes minus the name's length.
inline constexpr std::size_t kMaxPairBytes = 65492;

// The PARAMS records carrying every pair, in order, each a whole record with
// header and padding; the empty record that ends the stream is not among them.
// Pairs never span two records. Fails only for a name longer than kMaxPairBytes.
Result<std::vector<std::string>> EncodeParams(const Params& params);

}  // namespace wsgate::platform::fcgi
