#pragma once
// Reads a responder's answer from the bytes of its connection, as they come.
// The content of every record but END_REQUEST and STDERR, whatever its type
// (STDOUT, ...) and request id, forms one stream: a CGI header block, then the
// body, decoded when the header block says Transfer-Encoding: chunked.
// STDERR content is the application's error output, which goes to the log:
// it is handed to an ErrorOutput, wherever it comes, and never enters the
// answer. END_REQUEST, or the connection closing between two records, ends it.
#include "platform/fcgi/cgi_header.h"
#include "platform/fcgi/error_output.h"
#include "platform/fcgi/record.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace wsgate::platform::fcgi {

// The answer is held whole before it is handed on; beyond this the
// application is taken to be broken rather than answering.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

class AnswerReader {
 public:
  enum class State { Reading, Done, Failed };

  // STDERR content goes to `errorOutput`, and the header block's lines to
  // `headers` when given; both must outlive the reader.
  explicit AnswerReader(ErrorOutput& errorOutput, CgiHeaders* headers = nullptr) : errorOutput_(errorOutput) {
    cgiHeader_.KeepHeadersIn(headers);
  }

  // Takes the next bytes of the connection. Bytes after END_REQUEST are ignored.
  State Feed(std::string_view bytes);
  // The connection has reached its end.
  State End();

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  // The body, once Done.
  std::string TakeBody() { return std::move(stream_); }
  // Once Done by END_REQUEST: what of that record's content and padding has
  // not arrived yet, and whether bytes followed it. A connection kept for
  // the next request must be at a record boundary.
  std::size_t endRecordLeft() const { return endRecordLeft_; }
  bool bytesAfterEnd() const { return bytesAfterEnd_; }
  bool endedByRecord() const { return endedByRecord_; }

 private:
  enum class Part { Header, Content, Padding };

  State fail(std::string text);
  // Looks at the header block in what has arrived; false when it is malformed.
  bool checkCgiHeader();
  // The record stream has ended: check the header block, decode the body.
  State finish();

  ErrorOutput& errorOutput_;
  State state_ = State::Reading;
  Part part_ = Part::Header;
  RecordHeader header_{};
  std::size_t headerFill_ = 0;
  std::size_t left_ = 0;     // bytes of the current content or padding still to come
  std::size_t padding_ = 0;  // padding after the current content
  bool errorContent_ = false;  // the current content is STDERR's
  std::string stream_;
  CgiHeaderParser cgiHeader_;
  bool cgiHeaderDone_ = false;
  std::string error_;
  std::size_t endRecordLeft_ = 0;
  bool bytesAfterEnd_ = false;
  bool endedByRecord_ = false;
};

}  // namespace wsgate::platform::fcgi
