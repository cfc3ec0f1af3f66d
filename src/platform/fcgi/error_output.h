#pragma once
// What an application wrote to the STDERR stream of one answer: kept for the
// log, never part of the answer. Belongs to one exchange.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace wsgate::platform::fcgi {

// The most of one answer's STDERR that is kept; the rest is only counted. A
// PHP warning takes a few hundred bytes; a runaway script writes without end.
inline constexpr std::size_t kMaxErrorOutputBytes = 4096;

struct ErrorOutput {
  std::string text;       // the first kMaxErrorOutputBytes of it
  std::size_t bytes = 0;  // the whole of it

  void Append(std::string_view content) {
    bytes += content.size();
    text.append(content.substr(0, std::min(content.size(), kMaxErrorOutputBytes - text.size())));
  }
};

}  // namespace wsgate::platform::fcgi
