#pragma once
// RESP request parser, in array ("*2\r\n$4\r\nPING\r\n...") and inline
// ("PING\r\n") form. It is fed from the connection's buffered reader and
// keeps its place between feeds, so a request may arrive in any pieces.
#include "redis/buffered_reader.h"
#include "redis/request.h"

#include <cstdint>
#include <string>

namespace wsgate::redis {

// A request line (inline, array header or bulk header) may be this long,
// its LF included; longer lines are refused before they are buffered.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;
// Largest declared bulk length accepted, as Redis's proto-max-bulk-len.
inline constexpr std::int64_t kMaxBulkLength = 512 * 1024 * 1024;
// Most bulk strings in one request, the command name included.
inline constexpr std::int64_t kMaxArguments = 1024 * 1024;
// Caps what is reserved ahead of arriving bytes, whatever the peer declares.
inline constexpr std::size_t kMaxReserve = 64 * 1024;

// What one request may hold; a request past a bound is refused before the
// bytes past it are buffered.
struct RequestLimits {
  // The sum of its declared bulk lengths, or its inline line, line end included.
  std::size_t maxRequestBytes = static_cast<std::size_t>(kMaxBulkLength);
  // Bulk strings, the command name included.
  std::int64_t maxArguments = kMaxArguments;
  // Each of its lines, LF included.
  std::size_t maxLineLength = kMaxLineLength;
};

// Before the password a peer is a stranger: enough for AUTH, or HELLO with
// its AUTH and SETNAME options, with a long password, and no more, so that
// a connection that has not given the password holds a few kilobytes.
inline constexpr std::size_t kMaxRequestBytesBeforeAuth = 4 * 1024;
inline constexpr std::int64_t kMaxArgumentsBeforeAuth = 16;

// The limits before the password of a port whose requests may declare
// `maxRequestBytes` once it is given.
RequestLimits LimitsBeforeAuth(std::size_t maxRequestBytes);

enum class ParseStatus { Complete, NeedMore, Failed };

class RequestParser {
 public:
  // `maxRequestBytes` bounds a whole request: the sum of its declared bulk
  // lengths, or its inline line, line end included.
  explicit RequestParser(std::size_t maxRequestBytes) : limits_{.maxRequestBytes = maxRequestBytes} {}

  // The limits of the requests from the next one on; a request already
  // begun keeps those it began with.
  void SetLimits(const RequestLimits& limits) {
    if (atRequestStart()) limits_ = limits;
  }
  // Whether the bytes parsed so far ended with a whole request: no part of
  // another has been read.
  bool AtRequestBoundary(const BufferedReader& reader) const {
    return atRequestStart() && reader.Buffered().empty();
  }

  // Parses from `reader` until a request is complete (then in `out`: Name and
  // Args), more bytes are needed, or the request is malformed (`error`).
  ParseStatus Parse(BufferedReader& reader, Request& out, std::string& error);

  // The stream ended or failed before the request was complete: the error
  // the request ends with. `readError` is the read's own text ("EOF").
  std::string Interrupted(const std::string& readError, bool endOfStream);

 private:
  enum class Phase { FirstLine, BulkLine, Payload, PayloadEnd };

  bool atRequestStart() const { return phase_ == Phase::FirstLine && line_.empty(); }

  // Sets `line` once a whole line through LF is available; Failed, with
  // `error` left to the caller, when the line would pass `limit` bytes.
  ParseStatus readLine(BufferedReader& reader, std::string_view& line, std::size_t limit);
  // Whether the line being read is an inline request; false while unknown.
  bool inlineAhead(const BufferedReader& reader) const;
  ParseStatus startArray(std::string_view line, Request& out, std::string& error);
  ParseStatus startBulk(std::string_view line, std::string& error);
  // Makes room for `more` payload bytes, growing at most to the declared length.
  void growPayload(std::size_t more);
  void finishLine();
  void reset();

  Phase phase_ = Phase::FirstLine;
  std::string line_;      // a line gathered across reads
  std::string payload_;   // the bulk string being received
  std::int64_t remaining_ = 0;  // bulk strings still to come, the name included
  std::int64_t declared_ = 0;
  RequestLimits limits_;
  std::size_t requestBytes_ = 0;  // the bulk lengths declared so far in this request
  bool sawCr_ = false;
  bool haveName_ = false;
};

// "<prefix>", blanks, optional sign, digits, blanks, LF. Blanks are any
// white space but LF, the Unicode ones included.
std::optional<std::int64_t> parseCountLine(std::string_view line, char prefix);

}  // namespace wsgate::redis
