#pragma once
// Outcome of a FastCGI exchange or of one of its steps: a value, or the text
// that the caller logs.
#include <optional>
#include <string>
#include <utility>

namespace wsgate::platform::fcgi {

enum class ErrorKind {
  Connect,   // the connection could not be opened
  Exchange,  // the request could not be sent or the answer not read
};

struct Error {
  ErrorKind kind = ErrorKind::Exchange;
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
