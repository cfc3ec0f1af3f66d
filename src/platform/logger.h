#pragma once
// The one logger of the process: standard output (written in batches within a
// few milliseconds, and at exit), each line
// "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message", written whole from any thread.
// A logging thread never waits for standard output: past a bound of pending
// bytes, lines are dropped and counted.
#include <spdlog/logger.h>

#include <cstdint>
#include <memory>

namespace wsgate::platform {

// Created on first use; the same object for the redis and the proxy layer.
spdlog::logger& Logger();

// Lines dropped since the start because standard output took them too slowly.
std::uint64_t DroppedLogLines();

}  // namespace wsgate::platform

// Logs one line with the caller's file and line; arguments are fmt-style.
#define WSGATE_LOG(...) \
  ::wsgate::platform::Logger().log(::spdlog::source_loc{__FILE__, __LINE__, ""}, \
                                   ::spdlog::level::info, __VA_ARGS__)
