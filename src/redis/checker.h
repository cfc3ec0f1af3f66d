#pragma once
// Argument checkers: what each parameter kind of a handler operation takes
// from the request, chosen from the parameter's C++ type at compile time.
#include "platform/bytes.h"
#include "redis/client.h"
#include "redis/error_replies.h"
#include "redis/request.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace wsgate::redis {

enum class ParamKind { Text, TextList, Bytes, BytesList, Map, Integer, Client, Unsupported };

template <class T>
inline constexpr ParamKind kParamKind = ParamKind::Unsupported;
template <>
inline constexpr ParamKind kParamKind<std::string> = ParamKind::Text;
template <>
inline constexpr ParamKind kParamKind<std::vector<std::string>> = ParamKind::TextList;
template <>
inline constexpr ParamKind kParamKind<platform::Bytes> = ParamKind::Bytes;
template <>
inline constexpr ParamKind kParamKind<std::vector<platform::Bytes>> = ParamKind::BytesList;
template <>
inline constexpr ParamKind kParamKind<ByteMap> = ParamKind::Map;
template <>
inline constexpr ParamKind kParamKind<std::int64_t> = ParamKind::Integer;
template <>
inline constexpr ParamKind kParamKind<Client> = ParamKind::Client;

// Kinds that take every argument from their position to the end.
constexpr bool takesRest(ParamKind kind) {
  return kind == ParamKind::TextList || kind == ParamKind::BytesList || kind == ParamKind::Map;
}

// Converts argument `index` into `value`; returns the error reply that ends
// the command, or null. Every argument a checker reads is present by now.
template <class T>
const ErrorReply* checkArgument(const Request& request, std::size_t index, T& value) {
  constexpr ParamKind kind = kParamKind<T>;
  const auto& args = request.Args;
  if constexpr (kind == ParamKind::Text) {
    value = *args[index];
  } else if constexpr (kind == ParamKind::TextList) {
    value.reserve(args.size() - index);
    for (std::size_t i = index; i < args.size(); ++i) value.push_back(*args[i]);
  } else if constexpr (kind == ParamKind::Bytes) {
    value = args[index];
  } else if constexpr (kind == ParamKind::BytesList) {
    value.assign(args.begin() + static_cast<std::ptrdiff_t>(index), args.end());
  } else if constexpr (kind == ParamKind::Map) {
    if (const ErrorReply* error = checkPairs(args.size(), index)) return error;
    value = pairsToMap(args, index);
  } else if constexpr (kind == ParamKind::Integer) {
    auto number = parseInteger(*args[index]);
    if (!number) return &ErrExpectInteger;
    value = *number;
  }
  return nullptr;
}

}  // namespace wsgate::redis
