#pragma once
// The two choices an operator makes about the log: which lines are written
// and in which form. Plain values and constant names: safe from any thread.
#include <array>
#include <string_view>

namespace wsgate::platform {

// From the most lines to the fewest: a line is written when its level is at
// or above the one set.
enum class LogLevel { Debug, Info, Warn, Error };
// The names in the order of LogLevel, as settings take them and JSON lines show them.
inline constexpr std::array<std::string_view, 4> kLogLevelNames{"debug", "info", "warn", "error"};

// Text is "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message"; Json is one object a line.
enum class LogFormat { Text, Json };
// The names in the order of LogFormat.
inline constexpr std::array<std::string_view, 2> kLogFormatNames{"text", "json"};

constexpr std::string_view NameOf(LogLevel level) { return kLogLevelNames[static_cast<std::size_t>(level)]; }

}  // namespace wsgate::platform
