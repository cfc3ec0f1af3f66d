#pragma once
// Outcome of a FastCGI exchange or of one of its steps: a value, or how it
// failed, as a kind the caller decides on and a text it logs.
#include <optional>
#include <string>
#include <utility>

namespace wsgate::platform::fcgi {

enum class ErrorKind {
  Connect,   // the connection could not be opened, or no place in the pool came in time
  Params,    // the parameters could not be encoded into records
  Write,     // the request could not be sent
  Read,      // the connection failed before the answer ended
  TimedOut,  // a write or a read of the answer took longer than the timeout
  Answer,    // the answer broke the record or CGI header format, or passed its bound
};

struct Error {
  ErrorKind kind = ErrorKind::Answer;
  std::string text;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  const Error& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

}  // namespace wsgate::platform::fcgi
