#pragma once
// The kinds of value a setting takes: each parses an element's text within
// its bounds (the error text names the element and what it expects) and
// prints the value for the "read settings" line. Plain data and functions:
// safe from any thread.
#include "platform/ip_block.h"
#include "platform/log_options.h"
#include "proxy/config/forward_headers.h"

#include <chrono>
#include <cstddef>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

// The error text of a parser, or nothing when the value was taken.
using SettingError = std::optional<std::string>;

// The default of a kind whose values are not constants; such a setting is off while absent.
struct NoDefault {};

// Each kind names its Value and the Default type a row gives it, a constant
// the Value is made from.

// A positive time: seconds, or with a unit ms, s, m; at most `max`. Printed in milliseconds.
struct Duration {
  using Value = std::chrono::milliseconds;
  using Default = Value;
  std::chrono::milliseconds max;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

// A positive number of bytes, or with a unit k, m, g (powers of 1024).
struct Size {
  using Value = std::size_t;
  using Default = Value;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

// A whole number from `min` to `max`.
struct Count {
  using Value = std::size_t;
  using Default = Value;
  std::size_t min = 1;
  std::size_t max;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

// "on" or "off"; printed as true or false.
struct Switch {
  using Value = bool;
  using Default = Value;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

// Whether a text is one a setting takes.
using TextCheck = bool (*)(std::string_view text);
bool IsNonEmpty(std::string_view text);
// host:port or :port with a decimal port from 1 to 65535; the host is resolved when the listener starts.
bool IsListenAddress(std::string_view text);
// host:port with a host, or the absolute path of a Unix socket.
bool IsRedisAddress(std::string_view text);

// 1 to 200 printable ASCII bytes without a blank: a master's name as Redis
// Sentinel knows it (its messages are blank-separated).
bool IsSentinelMasterName(std::string_view text);

// A text as written, once `accepts` takes it; `expected` says what it must be.
struct Text {
  using Value = std::string;
  using Default = std::string_view;
  std::string_view expected;
  TextCheck accepts = IsNonEmpty;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

// A text of 1 to `maxBytes` bytes.
struct Name {
  using Value = std::string;
  using Default = std::string_view;
  std::size_t maxBytes;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

// The index of `text` in `words`, or the error text naming them all.
SettingError ParseWord(std::string_view element, std::string_view text, std::span<const std::string_view> words,
                       std::size_t& index);

// One of a few words, the names of Enum's values in their order.
template <typename Enum, std::size_t Count>
struct Word {
  using Value = Enum;
  using Default = Value;
  std::array<std::string_view, Count> words;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const {
    std::size_t index = 0;
    if (auto error = ParseWord(element, text, words, index)) return error;
    out = static_cast<Enum>(index);
    return std::nullopt;
  }
  std::string Show(const Value& value) const { return std::string(words[static_cast<std::size_t>(value)]); }
};

using LogLevelWord = Word<platform::LogLevel, platform::kLogLevelNames.size()>;
using LogFormatWord = Word<platform::LogFormat, platform::kLogFormatNames.size()>;

// Which of a client's connect and disconnect the FastCGI application is told of.
struct FcgiEvents {
  bool Connect = false;
  bool Disconnect = false;
};

// "connect", "disconnect" or both, comma-separated, each at most once.
struct FcgiEventList {
  using Value = FcgiEvents;
  using Default = Value;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

// Comma-separated handshake header names; printed as [A B].
struct HeaderNames {
  using Value = ForwardHeaderList;
  using Default = NoDefault;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

// Comma-separated host:port addresses, each with a host; printed as [A B].
struct AddressList {
  using Value = std::vector<std::string>;
  using Default = NoDefault;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

// Comma-separated addresses or CIDR blocks; printed as [A B].
struct IpBlocks {
  using Value = std::vector<platform::IpBlock>;
  using Default = NoDefault;
  SettingError Parse(std::string_view element, std::string_view text, Value& out) const;
  std::string Show(const Value& value) const;
};

}  // namespace wsgate::proxy
