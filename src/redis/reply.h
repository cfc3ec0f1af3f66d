#pragma once
// Reply kinds of the control port and the encoders that put them on the wire.
// Each piece of a reply goes to the sink in its own Write call; the
// connection's sink gathers them so one socket write carries the reply.
#include "platform/bytes.h"
#include "redis/error.h"
#include "redis/protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace wsgate::redis {

struct WriteResult {
  std::int64_t written = 0;
  Error error;
};

// Where replies are written: the connection, or a test double. The sink
// knows which protocol its reader speaks.
class Sink {
 public:
  explicit Sink(Protocol protocol = Protocol::Resp2) : protocol_(protocol) {}
  virtual ~Sink() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
  Protocol protocol() const { return protocol_; }

 private:
  Protocol protocol_;
};

// Appends to a string; never fails.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out, Protocol protocol = Protocol::Resp2) : Sink(protocol), out_(out) {}
  WriteResult Write(std::string_view bytes) override {
    out_.append(bytes);
    return {static_cast<std::int64_t>(bytes.size()), {}};
  }

 private:
  std::string& out_;
};

// A value of a kind the encoder cannot write (a float, an unsigned or
// narrower integer, a nested list...). `text` is how it prints in log lines.
struct OtherValue {
  std::string typeName;
  std::string text;
};

// Absent, text, byte string, signed 64-bit integer, or any other kind.
// Texts and byte strings encode alike; a null Bytes counts as absent.
using ReplyValue = std::variant<std::monostate, std::string, platform::Bytes, std::int64_t, OtherValue>;
using ValueList = std::vector<ReplyValue>;
using ValueMap = std::unordered_map<std::string, ReplyValue>;
using ByteMap = std::unordered_map<std::string, platform::Bytes>;

// How a list prints in log lines: "[a b c]", texts escaped and cut as log
// texts of peers are.
std::string ListText(const ValueList& values);

// What a list of values stands for. RESP2 writes every kind as an array;
// RESP3 writes a map (keys and values alternating) and a push frame (what a
// subscription sends unasked) with types of their own.
enum class Aggregate { Array, Map, Push };

WriteResult writeBytes(const ReplyValue& value, Sink& w);
// The header line of an aggregate of `count` values (for a map, its keys and
// values together).
WriteResult writeAggregateHeader(Aggregate kind, std::size_t count, Sink& w);
// The length line of a bulk string of `size` bytes, which the bytes and CR LF follow.
WriteResult writeBulkHeader(std::size_t size, Sink& w);
// `values` null means no list at all, which differs from an empty list.
WriteResult writeMultiBytes(const ValueList* values, Sink& w, Aggregate kind = Aggregate::Array);

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual WriteResult WriteTo(Sink& w) const = 0;
};

class ErrorReply final : public ReplyWriter {
 public:
  ErrorReply(std::string code, std::string message);
  WriteResult WriteTo(Sink& w) const override;
  // The wire text: "-", code, " ", message, CR LF; a CR or LF inside the
  // code or the message is a space.
  const std::string& Error() const { return text_; }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
  std::string text_;
};

ErrorReply NewErrorReply(std::string message);

class StatusReply final : public ReplyWriter {
 public:
  explicit StatusReply(std::string code) : code_(std::move(code)) {}
  WriteResult WriteTo(Sink& w) const override;
  const std::string& Code() const { return code_; }

 private:
  std::string code_;
};

class IntegerReply final : public ReplyWriter {
 public:
  explicit IntegerReply(std::int64_t number) : number_(number) {}
  WriteResult WriteTo(Sink& w) const override;

 private:
  std::int64_t number_;
};

class BulkReply final : public ReplyWriter {
 public:
  explicit BulkReply(ReplyValue value) : value_(std::move(value)) {}
  WriteResult WriteTo(Sink& w) const override;

 private:
  ReplyValue value_;
};

// A bulk string as it is: an empty one is "$0", not the null bulk that
// BulkReply writes for it, as ECHO and INFO must answer.
class BulkStringReply final : public ReplyWriter {
 public:
  explicit BulkStringReply(platform::Bytes bytes) : bytes_(std::move(bytes)) {}
  WriteResult WriteTo(Sink& w) const override;

 private:
  platform::Bytes bytes_;
};

class MultiBulkReply final : public ReplyWriter {
 public:
  explicit MultiBulkReply(std::optional<ValueList> values, Aggregate kind = Aggregate::Array)
      : values_(std::move(values)), kind_(kind) {}
  WriteResult WriteTo(Sink& w) const override;
  const std::optional<ValueList>& Values() const { return values_; }

 private:
  std::optional<ValueList> values_;
  Aggregate kind_;
};

// Keys and values alternate, in the map's own (unspecified) order; a map
// under RESP3.
MultiBulkReply MultiBulkFromMap(const ValueMap& m);
MultiBulkReply hashValueReply(const ByteMap& h);

}  // namespace wsgate::redis
