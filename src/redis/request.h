#pragma once
// One parsed control command, and typed access to its arguments. Every
// conversion failure is one of the shared error replies, ready to be sent.
#include "platform/bytes.h"
#include "redis/reply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::redis {

template <class T>
struct Got {
  T value;
  const ErrorReply* error = nullptr;
};

// The arguments after the command name, binary-safe.
using Arguments = std::vector<platform::Bytes>;

struct Request {
  std::string Name;  // lower-cased; may be empty
  Arguments Args;
  std::string Host;  // filled by the connection loop
};

// An optional sign and one or more ASCII digits, inside the int64 range.
std::optional<std::int64_t> parseInteger(std::string_view text);

// Why key/value pairs from `index` on cannot form a map, or null when they can.
const ErrorReply* checkPairs(std::size_t argCount, std::size_t index);

// A key that occurs twice keeps the later value; values are shared, not copied.
ByteMap pairsToMap(const Arguments& args, std::size_t index);

// The conversions a command handler applies to its arguments.
Got<std::int64_t> integerArgument(const platform::Bytes& arg);
std::vector<std::string> textsFrom(const Arguments& args, std::size_t index);
std::vector<platform::Bytes> bytesFrom(const Arguments& args, std::size_t index);
// Key/value pairs from `index` on.
Got<ByteMap> mapFrom(const Arguments& args, std::size_t index);

}  // namespace wsgate::redis
