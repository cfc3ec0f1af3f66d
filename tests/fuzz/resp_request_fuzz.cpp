// The RESP request parser on the byte stream of one control connection, read
// through the connection's buffered reader. The first input byte chooses how
// large each read is (its low five bits) and the limits (its high three: the
// default, 4 bytes to 4 KiB, or those before the password); the requests and
// the final error must not depend on how the stream was cut, so every input
// is also read with reads as large as the buffer allows. An HTTP-looking
// request ends the stream, as it ends the connection.
#include "fuzz_check.h"
#include "redis/buffered_reader.h"
#include "redis/cross_protocol.h"
#include "redis/parse.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace wsgate;
using fuzz::Require;

// What the connection loop would see: each request, then the error that ended it.
struct Transcript {
  std::vector<std::string> requests;  // name, then each argument, length-prefixed
  std::string error;
  bool operator==(const Transcript&) const = default;
};

std::string Describe(const redis::Request& request) {
  std::string out = std::to_string(request.Name.size()) + ':' + request.Name;
  for (const auto& arg : request.Args) {
    Require(arg != nullptr, "null argument");
    out += ' ' + std::to_string(arg->size()) + ':' + *arg;
  }
  return out;
}

Transcript Serve(std::string_view stream, std::size_t readSize, const redis::RequestLimits& limits) {
  redis::BufferedReader reader;
  redis::RequestParser parser(limits.maxRequestBytes);
  parser.SetLimits(limits);
  redis::Request request;
  Transcript transcript;
  for (;;) {
    std::string error;
    const redis::ParseStatus status = parser.Parse(reader, request, error);
    if (status == redis::ParseStatus::Complete) {
      Require(fuzz::IsValidUtf8(request.Name), "command name is not valid UTF-8");
      transcript.requests.push_back(Describe(request));
      if (redis::LooksLikeHttp(request)) return transcript;
      continue;
    }
    if (status == redis::ParseStatus::Failed) {
      Require(!error.empty(), "failed without an error text");
      transcript.error = error;
      return transcript;
    }
    // The loop reads next into the free room: there must be some, or it spins.
    const std::span<char> space = reader.Space();
    Require(!space.empty(), "parser wants more but the buffer is full");
    if (stream.empty()) {
      transcript.error = parser.Interrupted("EOF", true);
      return transcript;
    }
    const std::size_t n = std::min({readSize, space.size(), stream.size()});
    std::memcpy(space.data(), stream.data(), n);
    reader.Commit(n);
    stream.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t readSize = data[0] % 32 + 1;
  const unsigned boundChoice = data[0] / 32;
  redis::RequestLimits limits;
  if (boundChoice == 7) {
    limits = redis::LimitsBeforeAuth(limits.maxRequestBytes);
  } else if (boundChoice != 0) {
    limits.maxRequestBytes = std::size_t{1} << (2 * boundChoice);
  }
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Transcript transcript = Serve(stream, readSize, limits);
  Require(transcript == Serve(stream, redis::BufferedReader::kSize, limits),
          "outcome depends on how the stream was cut");
  if (boundChoice == 7) {
    for (const std::string& request : transcript.requests) {
      Require(request.size() <= 2 * redis::kMaxRequestBytesBeforeAuth, "a request past the bound before the password");
    }
  }
  return 0;
}
