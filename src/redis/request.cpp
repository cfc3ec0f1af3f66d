#include "redis/request.h"

#include "redis/error_replies.h"

#include <limits>

namespace wsgate::redis {

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number: its range holds the int64 minimum.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

const ErrorReply* checkPairs(std::size_t argCount, std::size_t index) {
  if (argCount <= index) return &ErrExpectMorePair;
  if ((argCount - index) % 2 != 0) return &ErrExpectEvenPair;
  return nullptr;
}

ByteMap pairsToMap(const Arguments& args, std::size_t index) {
  ByteMap map;
  for (std::size_t i = index; i + 1 < args.size(); i += 2) map[*args[i]] = args[i + 1];
  return map;
}

Got<std::int64_t> integerArgument(const platform::Bytes& arg) {
  auto value = parseInteger(*arg);
  if (!value) return {-1, &ErrExpectInteger};
  return {*value};
}

std::vector<std::string> textsFrom(const Arguments& args, std::size_t index) {
  std::vector<std::string> texts;
  if (index >= args.size()) return texts;
  texts.reserve(args.size() - index);
  for (std::size_t i = index; i < args.size(); ++i) texts.push_back(*args[i]);
  return texts;
}

std::vector<platform::Bytes> bytesFrom(const Arguments& args, std::size_t index) {
  if (index >= args.size()) return {};
  return {args.begin() + static_cast<std::ptrdiff_t>(index), args.end()};
}

Got<ByteMap> mapFrom(const Arguments& args, std::size_t index) {
  if (const ErrorReply* error = checkPairs(args.size(), index)) return {{}, error};
  return {pairsToMap(args, index)};
}

}  // namespace wsgate::redis
