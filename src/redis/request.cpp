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

ByteMap pairsToMap(const std::vector<platform::Bytes>& args, std::size_t index) {
  ByteMap map;
  for (std::size_t i = index; i + 1 < args.size(); i += 2) map[*args[i]] = args[i + 1];
  return map;
}

const ErrorReply* Request::ExpectArgument(std::size_t index) const {
  return HasArgument(index) ? nullptr : &ErrNotEnoughArgs;
}

Got<std::string> Request::GetString(std::size_t index) const {
  if (!HasArgument(index)) return {{}, &ErrNotEnoughArgs};
  return {*Args[index]};
}

Got<std::int64_t> Request::GetInteger(std::size_t index) const {
  if (!HasArgument(index)) return {-1, &ErrNotEnoughArgs};
  auto value = parseInteger(*Args[index]);
  if (!value) return {-1, &ErrExpectInteger};
  return {*value};
}

Got<std::int64_t> Request::GetPositiveInteger(std::size_t index) const {
  auto got = GetInteger(index);
  if (got.error) return got;
  if (got.value < 0) return {-1, &ErrExpectPositivInteger};
  return got;
}

Got<std::vector<std::string>> Request::GetStringSlice(std::size_t index) const {
  if (!HasArgument(index)) return {{}, &ErrNotEnoughArgs};
  std::vector<std::string> texts;
  texts.reserve(Args.size() - index);
  for (std::size_t i = index; i < Args.size(); ++i) texts.push_back(*Args[i]);
  return {std::move(texts)};
}

Got<std::optional<ByteMap>> Request::GetMap(std::size_t index) const {
  if (const ErrorReply* error = checkPairs(Args.size(), index)) return {std::nullopt, error};
  return {pairsToMap(Args, index)};
}

}  // namespace wsgate::redis
