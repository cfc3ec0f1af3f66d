#pragma once
// The command table: each public operation of a handler type becomes a
// command under its lower-cased name. A handler type lists its operations
// once, as
//
//   static auto Operations() {
//     return std::tuple{redis::Op{"Publish", &MyHandler::Publish}, ...};
//   }
//
// and registration derives each parameter's checker and the reply making
// from the member's signature. Parameters: std::string, platform::Bytes,
// std::int64_t, std::vector<std::string>, std::vector<platform::Bytes>,
// ByteMap (last only), and Client& first to get the connection record.
// Results: Error, or std::pair<T, Error>; either may be wrapped in
// boost::asio::awaitable<> for an operation that must wait.
#include "redis/checker.h"
#include "redis/handler.h"
#include "platform/utf8.h"
#include "redis/reply.h"
#include "redis/seq_map.h"

#include <boost/asio/awaitable.hpp>
#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wsgate::redis {

class ChannelWriter;
class MultiChannelWriter;

// What a command answers: a reply, a stream of subscription frames, or an
// error value that the connection answers with an error reply.
struct Outcome {
  std::shared_ptr<const ReplyWriter> reply;
  std::shared_ptr<MultiChannelWriter> stream;
  Error error;
};

using HandlerFn = std::function<boost::asio::awaitable<Outcome>(Request&, Client&)>;
using CommandTable = std::unordered_map<std::string, HandlerFn>;

// Helpers of the templates below, out of line.
Outcome sharedReply(const ReplyWriter& reply);
Outcome okReply();
Outcome errorValueReply(const std::string& text);
Outcome streamOutcome(std::shared_ptr<MultiChannelWriter> stream, const Request& request);
Outcome singleStreamOutcome(std::shared_ptr<ChannelWriter> writer, const Request& request);
void logCheckerFailure(const ErrorReply& reply);
void logCommand(const Request& request);
const platform::Bytes& emptyArgument();
std::string readableTypeName(const char* mangled);

template <class T>
std::string typeName() {
  return readableTypeName(typeid(T).name());
}

namespace detail {

template <class M>
struct MethodTraits;
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...)> {
  using Result = R;
  using Params = std::tuple<A...>;
};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) const> : MethodTraits<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) noexcept> : MethodTraits<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) const noexcept> : MethodTraits<R (C::*)(A...)> {};

template <class R>
struct Awaited {
  using Type = R;
  static constexpr bool async = false;
};
template <class R>
struct Awaited<boost::asio::awaitable<R>> {
  using Type = R;
  static constexpr bool async = true;
};

// The results of an operation as a list: count, and the type of the last.
template <class R>
struct Results {
  static constexpr std::size_t count = 1;
  using Last = R;
};
template <>
struct Results<void> {
  static constexpr std::size_t count = 0;
  using Last = void;
};
template <class A, class B>
struct Results<std::pair<A, B>> {
  static constexpr std::size_t count = 2;
  using Last = B;
};
template <class... T>
struct Results<std::tuple<T...>> {
  static constexpr std::size_t count = sizeof...(T);
  using Last = std::tuple_element_t<sizeof...(T) - 1, std::tuple<T...>>;
};
template <>
struct Results<std::tuple<>> {
  static constexpr std::size_t count = 0;
  using Last = void;
};

template <class T>
inline constexpr bool kIsSharedPtr = false;
template <class T>
inline constexpr bool kIsSharedPtr<std::shared_ptr<T>> = true;

template <class T>
std::string valueText(const T& value) {
  if constexpr (kIsSharedPtr<T>) {
    return value ? fmt::format("{}", static_cast<const void*>(value.get())) : "<nil>";
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", value);
  } else {
    return "?";
  }
}

// The reply made from an operation's first result.
template <class T>
Outcome createReply(T&& value, const Request& request) {
  using V = std::remove_cvref_t<T>;
  auto make = [](auto reply) {
    return Outcome{std::make_shared<const decltype(reply)>(std::move(reply)), nullptr, {}};
  };
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, platform::Bytes>) {
    return make(BulkReply(ReplyValue(std::forward<T>(value))));
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return make(IntegerReply(value));
  } else if constexpr (std::is_same_v<V, std::vector<std::string>> || std::is_same_v<V, std::vector<platform::Bytes>>) {
    ValueList values(std::make_move_iterator(value.begin()), std::make_move_iterator(value.end()));
    return make(MultiBulkReply(std::move(values)));
  } else if constexpr (std::is_same_v<V, ValueList>) {
    return make(MultiBulkReply(std::forward<T>(value)));
  } else if constexpr (std::is_same_v<V, ByteMap>) {
    auto [reply, error] = hashValueReply(value);
    return Outcome{std::make_shared<const MultiBulkReply>(std::move(reply)), nullptr, std::move(error)};
  } else if constexpr (std::is_same_v<V, ValueMap>) {
    return make(MultiBulkFromMap(value));
  } else if constexpr (std::is_same_v<V, SeqMap>) {
    auto [reply, error] = SeqMapReply(value);
    return Outcome{std::make_shared<const MultiBulkReply>(std::move(reply)), nullptr, std::move(error)};
  } else if constexpr (std::is_same_v<V, StatusReply>) {
    return make(std::forward<T>(value));
  } else if constexpr (std::is_same_v<V, std::shared_ptr<MultiChannelWriter>>) {
    if (value) return streamOutcome(std::forward<T>(value), request);
  } else if constexpr (std::is_same_v<V, std::shared_ptr<ChannelWriter>>) {
    if (value) return singleStreamOutcome(std::forward<T>(value), request);
  }
  return Outcome{nullptr, nullptr, fmt::format("Unsupported type: {} ({})", valueText(value), typeName<V>())};
}

template <class R>
Outcome makeOutcome(R&& results, const Request& request) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<V, Error>) {
    return results ? errorValueReply(*results) : okReply();
  } else {
    auto&& error = std::get<Results<V>::count - 1>(results);
    if (error) return errorValueReply(*error);
    return createReply(std::get<0>(std::forward<R>(results)), request);
  }
}

template <std::size_t Start, class... A>
struct Signature {
  static constexpr std::size_t n = sizeof...(A);
  // The bound is spelled out: clang 14 cannot read an array of deduced bound
  // in a constant expression.
  static constexpr ParamKind kinds[sizeof...(A) + 1] = {kParamKind<std::remove_cvref_t<A>>..., ParamKind::Unsupported};
  static constexpr bool valid = [] {
    for (std::size_t p = Start; p < n; ++p) {
      if (kinds[p] == ParamKind::Unsupported || kinds[p] == ParamKind::Client) return false;
      if (kinds[p] == ParamKind::Map && p + 1 != n) return false;
    }
    return true;
  }();
};

template <class T>
struct DropFirst;
template <>
struct DropFirst<std::tuple<>> {
  using Type = std::tuple<>;
};
template <class First, class... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
  using Type = std::tuple<Rest...>;
};

// The dispatch function of one command. `Values` holds the decayed types
// of the parameters that take arguments.
template <bool WithClient, class H, class M, class... V>
HandlerFn makeHandlerFn(H& handler, M method, std::type_identity<std::tuple<V...>>) {
  using Result = typename MethodTraits<M>::Result;
  return [&handler, method](Request& request, Client& client) -> boost::asio::awaitable<Outcome> {
    constexpr std::size_t count = sizeof...(V);
    constexpr ParamKind kinds[] = {kParamKind<V>..., ParamKind::Unsupported};
    constexpr bool rest = count > 0 && takesRest(kinds[count > 0 ? count - 1 : 0]);
    if (!rest && request.Args.size() > count) co_return sharedReply(ErrWrongArgsNumber);
    while (request.Args.size() < count) request.Args.push_back(emptyArgument());
    std::tuple<V...> values;
    const ErrorReply* failed = nullptr;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_cast<void>((((failed = checkArgument(request, I, std::get<I>(values))) == nullptr) && ...));
    }(std::index_sequence_for<V...>{});
    if (failed) {
      logCheckerFailure(*failed);
      co_return sharedReply(*failed);
    }
    logCommand(request);
    auto call = [&]() -> Result {
      return std::apply(
          [&](auto&... value) -> Result {
            if constexpr (WithClient) {
              return (handler.*method)(client, std::move(value)...);
            } else {
              return (handler.*method)(std::move(value)...);
            }
          },
          values);
    };
    if constexpr (Awaited<Result>::async) {
      co_return makeOutcome(co_await call(), request);
    } else {
      co_return makeOutcome(call(), request);
    }
  };
}

template <class H, class M, class... A>
Error registerOperation(H& handler, std::string_view name, M method, CommandTable& table,
                        std::type_identity<std::tuple<A...>>) {
  constexpr std::size_t n = sizeof...(A);
  constexpr bool withClient = n > 0 && Signature<0, A...>::kinds[0] == ParamKind::Client;
  using Sig = Signature<withClient ? 1 : 0, A...>;
  const std::string typeNames[] = {typeName<std::remove_cvref_t<A>>()..., ""};
  for (std::size_t p = withClient ? 1 : 0; p < n; ++p) {
    if (Sig::kinds[p] == ParamKind::Map && p + 1 != n) return "Map should be the last argument";
    if (Sig::kinds[p] == ParamKind::Unsupported || Sig::kinds[p] == ParamKind::Client) {
      return fmt::format("Argument {}: wrong type {} ()", p + 1, typeNames[p]);
    }
  }
  using R = typename Awaited<typename MethodTraits<M>::Result>::Type;
  constexpr std::size_t results = Results<R>::count;
  if constexpr (results == 0) {
    return fmt::format("Not enough return values for method {}", name);
  } else if constexpr (results > 2) {
    return fmt::format("Too many return values for method {}", name);
  } else if constexpr (!std::is_same_v<typename Results<R>::Last, Error>) {
    return fmt::format("The last return value must be an error (not {})", typeName<typename Results<R>::Last>());
  } else {
    if constexpr (Sig::valid) {
      using Values = std::tuple<std::remove_cvref_t<A>...>;
      using ArgValues = std::conditional_t<withClient, typename DropFirst<Values>::Type, Values>;
      table.emplace(platform::ToLowerUtf8(name), makeHandlerFn<withClient>(handler, method, std::type_identity<ArgValues>{}));
    }
    return {};
  }
}

}  // namespace detail

// Fills `table` from the operations of H (H::Operations() and the base's),
// taken in ascending byte order of name, skipping shielded ones. Stops at
// the first operation whose signature cannot become a command.
template <class H>
Error registerCommands(H& handler, CommandTable& table) {
  struct Entry {
    std::string_view name;
    std::function<Error()> add;
  };
  std::vector<Entry> entries;
  auto collect = [&](auto... op) {
    (entries.push_back({op.name,
                        [&handler, &table, op] {
                          using Params = typename detail::MethodTraits<decltype(op.method)>::Params;
                          return detail::registerOperation(handler, op.name, op.method, table,
                                                           std::type_identity<Params>{});
                        }}),
     ...);
  };
  std::apply(collect, H::Operations());
  std::apply(collect, RedisHandler::BaseOperations());
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& entry : entries) {
    if (handler.CheckShield(std::string(entry.name))) continue;
    if (Error error = entry.add()) return error;
  }
  return {};
}

}  // namespace wsgate::redis
