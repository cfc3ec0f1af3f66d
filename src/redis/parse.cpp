#include "redis/parse.h"

#include "platform/utf8.h"
#include "redis/request_errors.h"

#include <fmt/format.h>

#include <algorithm>

namespace wsgate::redis {

namespace {

// Length of the white-space character at `pos` other than LF, or 0.
std::size_t blankAt(std::string_view s, std::size_t pos) {
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned char c = at(pos);
  if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && (at(pos + 1) == 0x85 || at(pos + 1) == 0xA0)) return 2;
  if (c == 0xE1 && at(pos + 1) == 0x9A && at(pos + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(pos + 1) == 0x80) {
    unsigned char last = at(pos + 2);
    if ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF) return 3;
  }
  if (c == 0xE2 && at(pos + 1) == 0x81 && at(pos + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(pos + 1) == 0x80 && at(pos + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t skipBlanks(std::string_view s, std::size_t pos) {
  while (std::size_t n = blankAt(s, pos)) pos += n;
  return pos;
}

std::string lineTooLong(std::size_t limit) {
  return fmt::format("Mailformed request: line longer than {} bytes", limit);
}

std::string requestTooLong(std::size_t limit) {
  return fmt::format("Mailformed request: request longer than {} bytes", limit);
}

// The most digits a count may have to be read without an overflow check.
constexpr std::size_t kDigitsWithoutOverflow = 18;

// The count of "<prefix><digits>\r\n", the form every client sends, read
// without the general line's blanks, sign and range checks; nothing when the
// line has another form.
std::optional<std::int64_t> plainCountLine(std::string_view line, char prefix) {
  if (line.size() < 4 || line.size() > kDigitsWithoutOverflow + 3 || line.front() != prefix) return std::nullopt;
  if (line[line.size() - 2] != '\r' || line.back() != '\n') return std::nullopt;
  std::int64_t value = 0;
  for (char c : line.substr(1, line.size() - 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The request's name, lower-cased into the storage of the previous one
// unless a long name grew that past what a name needs.
void setName(std::string_view raw, std::string& name) {
  if (name.capacity() > BufferedReader::kSize) std::string().swap(name);
  platform::ToLowerUtf8Into(raw, name);
}

void parseInline(std::string_view line, Request& out) {
  while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::size_t space = line.find(' ');
  setName(line.substr(0, space), out.Name);
  while (space != std::string_view::npos) {
    line.remove_prefix(space + 1);
    space = line.find(' ');
    out.Args.push_back(platform::MakeBytes(std::string(line.substr(0, space))));
  }
}

}  // namespace

RequestLimits LimitsBeforeAuth(std::size_t maxRequestBytes) {
  const std::size_t bytes = std::min(maxRequestBytes, kMaxRequestBytesBeforeAuth);
  return {.maxRequestBytes = bytes, .maxArguments = kMaxArgumentsBeforeAuth, .maxLineLength = bytes};
}

std::optional<std::int64_t> parseCountLine(std::string_view line, char prefix) {
  if (std::optional<std::int64_t> plain = plainCountLine(line, prefix)) return plain;
  if (line.empty() || line.front() != prefix) return std::nullopt;
  std::size_t start = skipBlanks(line, 1);
  std::size_t pos = start;
  if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) ++pos;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
  auto number = parseInteger(line.substr(start, pos - start));
  if (!number) return std::nullopt;
  pos = skipBlanks(line, pos);
  if (pos + 1 != line.size() || line[pos] != '\n') return std::nullopt;
  return number;
}

ParseStatus RequestParser::readLine(BufferedReader& reader, std::string_view& line, std::size_t limit) {
  std::string_view buffered = reader.Buffered();
  std::size_t lf = buffered.find('\n');
  std::size_t take = lf == std::string_view::npos ? buffered.size() : lf + 1;
  // Without its LF yet, a line already at the limit can only grow past it.
  bool tooLong = lf == std::string_view::npos ? line_.size() + take >= limit : line_.size() + take > limit;
  if (tooLong) return ParseStatus::Failed;
  if (lf != std::string_view::npos && line_.empty()) {
    // The common case: the whole line is in the buffer and stays valid
    // until the reader is refilled.
    line = buffered.substr(0, take);
    reader.Consume(take);
    return ParseStatus::Complete;
  }
  line_.append(buffered.substr(0, take));
  reader.Consume(take);
  if (lf == std::string_view::npos) return ParseStatus::NeedMore;
  line = line_;
  return ParseStatus::Complete;
}

bool RequestParser::inlineAhead(const BufferedReader& reader) const {
  std::string_view begun = line_.empty() ? reader.Buffered() : std::string_view(line_);
  return !begun.empty() && begun.front() != '*';
}

void RequestParser::finishLine() {
  // A long line gathered once should not pin its memory for the connection's life.
  if (line_.capacity() > BufferedReader::kSize) {
    std::string().swap(line_);
  } else {
    line_.clear();
  }
}

void RequestParser::reset() {
  phase_ = Phase::FirstLine;
  finishLine();
  payload_.clear();
  remaining_ = declared_ = 0;
  requestBytes_ = 0;
  sawCr_ = haveName_ = false;
}

ParseStatus RequestParser::startArray(std::string_view line, Request& out, std::string& error) {
  auto count = parseCountLine(line, '*');
  if (!count || *count < 1) {
    error = malformed("*<numberOfArguments>", line);
    return ParseStatus::Failed;
  }
  if (*count > limits_.maxArguments) {
    error = fmt::format("Mailformed request: {} arguments exceed the limit of {}", *count, limits_.maxArguments);
    return ParseStatus::Failed;
  }
  out.Args.reserve(std::min<std::size_t>(*count - 1, kMaxReserve / sizeof(platform::Bytes)));
  remaining_ = *count;
  phase_ = Phase::BulkLine;
  return ParseStatus::Complete;
}

ParseStatus RequestParser::startBulk(std::string_view line, std::string& error) {
  auto length = parseCountLine(line, '$');
  if (!length) {
    error = malformed("$<argumentSize>", line);
    return ParseStatus::Failed;
  }
  if (*length > kMaxBulkLength) {
    error = fmt::format("Mailformed request: argument length {} exceeds the limit of {}", *length, kMaxBulkLength);
    return ParseStatus::Failed;
  }
  if (*length < 0) {
    error = malformedLength(*length, 0);
    return ParseStatus::Failed;
  }
  // Refused on its declared length, before any of its bytes are buffered.
  if (static_cast<std::size_t>(*length) > limits_.maxRequestBytes - requestBytes_) {
    error = requestTooLong(limits_.maxRequestBytes);
    return ParseStatus::Failed;
  }
  requestBytes_ += static_cast<std::size_t>(*length);
  declared_ = *length;
  payload_.clear();
  payload_.reserve(std::min<std::size_t>(declared_, kMaxReserve));
  phase_ = declared_ == 0 ? Phase::PayloadEnd : Phase::Payload;
  return ParseStatus::Complete;
}

void RequestParser::growPayload(std::size_t more) {
  const std::size_t needed = payload_.size() + more;
  if (needed <= payload_.capacity()) return;
  // Doubling as the bytes arrive, but never past the declared length: the
  // finished argument keeps no spare capacity. Into a new string, since
  // std::string::reserve may round the capacity up past the declared length.
  std::string grown;
  grown.reserve(std::min<std::size_t>(declared_, std::max(needed, payload_.capacity() * 2)));
  grown.append(payload_);
  payload_.swap(grown);
}

ParseStatus RequestParser::Parse(BufferedReader& reader, Request& out, std::string& error) {
  auto fail = [&] {
    reset();
    return ParseStatus::Failed;
  };
  for (;;) {
    switch (phase_) {
      case Phase::FirstLine: {
        // An inline request is bounded by the request limit too, when that is the tighter.
        const bool requestBound = inlineAhead(reader) && limits_.maxRequestBytes < limits_.maxLineLength;
        std::string_view line;
        ParseStatus status =
            readLine(reader, line, requestBound ? limits_.maxRequestBytes : limits_.maxLineLength);
        if (status == ParseStatus::Failed) {
          error = requestBound ? requestTooLong(limits_.maxRequestBytes) : lineTooLong(limits_.maxLineLength);
          return fail();
        }
        if (status == ParseStatus::NeedMore) return status;
        out.Name.clear();
        out.Args.clear();
        if (line.front() != '*') {
          parseInline(line, out);
          reset();
          return ParseStatus::Complete;
        }
        status = startArray(line, out, error);
        finishLine();
        if (status == ParseStatus::Failed) return fail();
        break;
      }
      case Phase::BulkLine: {
        std::string_view line;
        ParseStatus status = readLine(reader, line, limits_.maxLineLength);
        if (status == ParseStatus::Failed) {
          error = lineTooLong(limits_.maxLineLength);
          return fail();
        }
        if (status == ParseStatus::NeedMore) return status;
        status = startBulk(line, error);
        finishLine();
        if (status == ParseStatus::Failed) return fail();
        break;
      }
      case Phase::Payload: {
        std::string_view buffered = reader.Buffered();
        std::size_t take = std::min<std::size_t>(buffered.size(), declared_ - payload_.size());
        growPayload(take);
        payload_.append(buffered.substr(0, take));
        reader.Consume(take);
        if (payload_.size() < static_cast<std::size_t>(declared_)) return ParseStatus::NeedMore;
        phase_ = Phase::PayloadEnd;
        break;
      }
      case Phase::PayloadEnd: {
        std::string_view buffered = reader.Buffered();
        if (buffered.empty()) return ParseStatus::NeedMore;
        char c = buffered.front();
        reader.Consume(1);
        if (c != (sawCr_ ? '\n' : '\r')) {
          error = malformedMissingCRLF();
          return fail();
        }
        if (!sawCr_) {
          sawCr_ = true;
          break;
        }
        sawCr_ = false;
        if (haveName_) {
          out.Args.push_back(std::make_shared<const std::string>(std::move(payload_)));
          payload_ = std::string();
        } else {
          setName(payload_, out.Name);
          haveName_ = true;
        }
        if (--remaining_ == 0) {
          reset();
          return ParseStatus::Complete;
        }
        phase_ = Phase::BulkLine;
        break;
      }
    }
  }
}

std::string RequestParser::Interrupted(const std::string& readError, bool endOfStream) {
  std::string error;
  switch (phase_) {
    case Phase::FirstLine:
      error = readError;
      break;
    case Phase::BulkLine:
      error = malformed("$<argumentLength>", line_);
      break;
    case Phase::Payload:
      error = endOfStream ? malformedLength(declared_, static_cast<std::int64_t>(payload_.size())) : readError;
      break;
    case Phase::PayloadEnd:
      error = malformedMissingCRLF();
      break;
  }
  reset();
  return error;
}

}  // namespace wsgate::redis
