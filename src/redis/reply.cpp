#include "redis/reply.h"

#include "platform/log_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace wsgate::redis {

namespace {

constexpr std::string_view kNullBulk = "$-1\r\n";
constexpr std::string_view kResp3Null = "_\r\n";
constexpr std::string_view kCrlf = "\r\n";

// Adds one write's outcome to the running total; true when writing may go on.
bool add(WriteResult& total, const WriteResult& step) {
  total.written += step.written;
  if (step.error) {
    total.error = step.error;
    return false;
  }
  return true;
}

// Prefix byte, decimal number, CR LF, in one piece.
WriteResult writeNumberLine(char prefix, std::int64_t number, Sink& w) {
  fmt::memory_buffer line;
  line.push_back(prefix);
  fmt::format_int digits(number);
  line.append(digits.data(), digits.data() + digits.size());
  line.append(kCrlf);
  return w.Write(std::string_view(line.data(), line.size()));
}

WriteResult writeNull(Sink& w) { return w.Write(w.protocol() == Protocol::Resp3 ? kResp3Null : kNullBulk); }

// Length line, bytes, CR LF; an empty string too.
WriteResult writeBulkString(std::string_view bytes, Sink& w) {
  WriteResult total;
  add(total, writeBulkHeader(bytes.size(), w)) && add(total, w.Write(bytes)) &&
      add(total, w.Write(kCrlf));
  return total;
}

WriteResult writeBulk(std::string_view bytes, Sink& w) {
  if (bytes.empty()) return writeNull(w);
  return writeBulkString(bytes, w);
}

// Texts and byte strings come from peers, so they print as log texts.
void appendValueText(const ReplyValue& value, fmt::memory_buffer& out) {
  struct {
    fmt::memory_buffer& out;
    void operator()(std::monostate) const { out.append(std::string_view("<nil>")); }
    void operator()(const std::string& text) const {
      fmt::format_to(std::back_inserter(out), "{}", platform::LogText(text));
    }
    void operator()(const platform::Bytes& bytes) const {
      if (!bytes) return operator()(std::monostate());
      fmt::format_to(std::back_inserter(out), "{}", platform::LogText(*bytes));
    }
    void operator()(std::int64_t number) const { fmt::format_to(std::back_inserter(out), "{}", number); }
    void operator()(const OtherValue& other) const { out.append(other.text); }
  } visitor{out};
  std::visit(visitor, value);
}

}  // namespace

std::string ListText(const ValueList& values) {
  fmt::memory_buffer text;
  text.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text.push_back(' ');
    appendValueText(values[i], text);
  }
  text.push_back(']');
  return fmt::to_string(text);
}

WriteResult writeBytes(const ReplyValue& value, Sink& w) {
  struct {
    Sink& w;
    WriteResult operator()(std::monostate) const { return writeNull(w); }
    WriteResult operator()(const std::string& text) const { return writeBulk(text, w); }
    WriteResult operator()(const platform::Bytes& bytes) const { return bytes ? writeBulk(*bytes, w) : writeNull(w); }
    WriteResult operator()(std::int64_t number) const { return writeNumberLine(':', number, w); }
    WriteResult operator()(const OtherValue&) const { return {0, "Invalid type sent to writeBytes"}; }
  } visitor{w};
  return std::visit(visitor, value);
}

WriteResult writeBulkHeader(std::size_t size, Sink& w) {
  return writeNumberLine('$', static_cast<std::int64_t>(size), w);
}

WriteResult writeAggregateHeader(Aggregate kind, std::size_t count, Sink& w) {
  if (w.protocol() == Protocol::Resp3 && kind == Aggregate::Map) {
    return writeNumberLine('%', static_cast<std::int64_t>(count / 2), w);
  }
  if (w.protocol() == Protocol::Resp3 && kind == Aggregate::Push) {
    return writeNumberLine('>', static_cast<std::int64_t>(count), w);
  }
  return writeNumberLine('*', static_cast<std::int64_t>(count), w);
}

WriteResult writeMultiBytes(const ValueList* values, Sink& w, Aggregate kind) {
  if (!values) return {0, "Nil in multi bulk replies are not ok"};
  WriteResult total;
  if (!add(total, writeAggregateHeader(kind, values->size(), w))) return total;
  for (const ReplyValue& value : *values) {
    if (!add(total, writeBytes(value, w))) break;
  }
  return total;
}

namespace {

// An error reply is one line: a line end inside its text, such as one of the
// request bytes it echoes, would end it early and make the rest look like
// further replies. Replaced by spaces, as redis-server does.
std::string oneLine(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return text;
}

}  // namespace

ErrorReply::ErrorReply(std::string code, std::string message)
    : message_(oneLine(std::move(message))), text_(fmt::format("-{} {}\r\n", oneLine(std::move(code)), message_)) {}

WriteResult ErrorReply::WriteTo(Sink& w) const { return w.Write(text_); }

ErrorReply NewErrorReply(std::string message) { return ErrorReply("ERROR", std::move(message)); }

WriteResult StatusReply::WriteTo(Sink& w) const {
  fmt::memory_buffer line;
  line.push_back('+');
  line.append(code_);
  line.append(kCrlf);
  return w.Write(std::string_view(line.data(), line.size()));
}

WriteResult IntegerReply::WriteTo(Sink& w) const { return writeNumberLine(':', number_, w); }

WriteResult BulkReply::WriteTo(Sink& w) const { return writeBytes(value_, w); }

WriteResult BulkStringReply::WriteTo(Sink& w) const { return writeBulkString(*bytes_, w); }

WriteResult MultiBulkReply::WriteTo(Sink& w) const {
  return writeMultiBytes(values_ ? &*values_ : nullptr, w, kind_);
}

MultiBulkReply MultiBulkFromMap(const ValueMap& m) {
  ValueList values;
  values.reserve(m.size() * 2);
  for (const auto& [key, value] : m) {
    values.emplace_back(key);
    values.push_back(value);
  }
  return MultiBulkReply(std::move(values), Aggregate::Map);
}

MultiBulkReply hashValueReply(const ByteMap& h) {
  ValueMap copy;
  for (const auto& [key, value] : h) copy.emplace(key, value);
  return MultiBulkFromMap(copy);
}

}  // namespace wsgate::redis
