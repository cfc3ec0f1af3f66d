#pragma once
// Event times as RFC 3339 text in the host's local time zone.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace wsgate::proxy {

using EventTime = std::chrono::system_clock::time_point;

// Why an event whose time has no such text is not encoded.
inline constexpr std::string_view kTimeOutOfRange = "json: time year outside of range [0,9999]";

// Appends e.g. "2026-12-21T23:10:54.12+08:00": the fraction has up to nine
// digits with trailing zeros dropped and is left out when zero; a zero offset
// is written "Z". Returns false, appending nothing, when the local year is
// outside 0..9999.
bool AppendRfc3339LocalTime(std::string& out, EventTime time);

// The same for a time given as whole seconds since the epoch and nanoseconds
// (0..999999999) after them, which reaches years a time_point cannot.
bool AppendRfc3339LocalTime(std::string& out, std::int64_t unixSeconds, std::uint32_t nanoseconds);

}  // namespace wsgate::proxy
