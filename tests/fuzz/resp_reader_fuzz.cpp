// What a Redis link makes of arbitrary bytes from its server: the replies
// read, or an error. Nothing may crash or allocate past the bound, and the
// pieces the bytes arrive in change nothing.
#include "fuzz_check.h"
#include "proxy/cluster/resp_reader.h"

#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using wsgate::proxy::ReplyPointer;
using wsgate::proxy::RespReader;

// The elements a reply holds, its nested arrays' included.
long elementsOf(const redisReply* reply) {
  if (reply->type != REDIS_REPLY_ARRAY) return 0;
  long count = static_cast<long>(reply->elements);
  for (std::size_t i = 0; i < reply->elements; ++i) count += elementsOf(reply->element[i]);
  return count;
}

struct Outcome {
  std::vector<long> elements;  // of each reply read
  std::vector<int> types;
  std::string error;
};

Outcome read(std::string_view bytes, std::size_t piece) {
  RespReader reader;
  Outcome outcome;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (!reader.Feed(bytes.substr(at, piece))) break;
    while (ReplyPointer reply = reader.Next()) {
      const long elements = elementsOf(reply.get());
      wsgate::fuzz::Require(elements <= RespReader::kMostElements, "a reply within the bound");
      outcome.elements.push_back(elements);
      outcome.types.push_back(reply->type);
    }
    if (!reader.Error().empty()) break;
  }
  outcome.error = reader.Error();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the pieces the rest arrives in.
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = read(bytes, bytes.size() + 1);
  const Outcome pieces = read(bytes, piece);
  wsgate::fuzz::Require(whole.types == pieces.types && whole.elements == pieces.elements,
                        "the same replies whatever the pieces");
  wsgate::fuzz::Require(whole.error.empty() == pieces.error.empty(), "the same failure whatever the pieces");
  return 0;
}
