// The FastCGI answer reader on an arbitrary connection byte stream. The first
// input byte chooses how the rest is cut into reads; the outcome, the error
// output among it, must not depend on the cut, so every input is also read in
// one piece and compared. The error output never passes its bound.
#include "platform/fcgi/answer_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using wsgate::platform::fcgi::AnswerReader;
using wsgate::platform::fcgi::ErrorOutput;
using wsgate::platform::fcgi::kMaxErrorOutputBytes;

struct Outcome {
  AnswerReader::State state;
  std::string error;
  std::string body;
  ErrorOutput errorOutput;
  wsgate::platform::fcgi::CgiHeaders headers;
};

// Feeds `stream` in pieces of `step` bytes (all of it at once for step 0),
// then reports the end of the connection if the reader still wants more.
Outcome Read(std::string_view stream, std::size_t step) {
  ErrorOutput errorOutput;
  wsgate::platform::fcgi::CgiHeaders headers;
  AnswerReader reader(errorOutput, &headers);
  if (step == 0) step = stream.size();
  while (!stream.empty() && reader.state() == AnswerReader::State::Reading) {
    const std::size_t take = std::min(step, stream.size());
    reader.Feed(stream.substr(0, take));
    stream.remove_prefix(take);
  }
  if (reader.state() == AnswerReader::State::Reading) reader.End();
  if (reader.state() == AnswerReader::State::Reading) std::abort();  // End always decides
  Outcome outcome{reader.state(), reader.error(), {}, {}, {}};
  if (outcome.state == AnswerReader::State::Done) {
    outcome.body = reader.TakeBody();
    outcome.headers = std::move(headers);
  }
  if (errorOutput.text.size() > kMaxErrorOutputBytes || errorOutput.text.size() > errorOutput.bytes) std::abort();
  outcome.errorOutput = std::move(errorOutput);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Steps 1..16 cover reads that split headers, lines and chunk sizes anywhere.
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = Read(stream, 0);
  const Outcome cut = Read(stream, step);
  if (whole.state != cut.state || whole.error != cut.error || whole.body != cut.body) std::abort();
  if (whole.errorOutput.text != cut.errorOutput.text || whole.errorOutput.bytes != cut.errorOutput.bytes) std::abort();
  // The header block kept does not depend on how the connection cut it either.
  if (whole.headers.size() != cut.headers.size()) std::abort();
  for (std::size_t i = 0; i < whole.headers.size(); ++i) {
    if (whole.headers[i].name != cut.headers[i].name || whole.headers[i].value != cut.headers[i].value) std::abort();
  }
  return 0;
}
