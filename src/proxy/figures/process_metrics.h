#pragma once
// The figures of the process itself that operators alert on, under the names
// Prometheus client libraries give them (read from /proc/self at scrape time),
// the build's version, and the log lines the process dropped.
//
// Threads: any; each call reads the figures afresh and shares nothing.
#include <cstdint>
#include <optional>
#include <string_view>

namespace prometheus {
class Registry;
}

namespace wsgate::proxy {

// What the process's /proc/<pid>/stat line tells, in the kernel's units.
struct ProcStat {
  std::uint64_t cpuTicks = 0;    // user and system time
  std::uint64_t startTicks = 0;  // since the machine booted
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentPages = 0;
};

// The fields of a /proc/<pid>/stat line, whose command name (in parentheses)
// may itself hold spaces and parentheses; nothing for a line that is not one.
std::optional<ProcStat> ParseProcStat(std::string_view line);

// Adds process_open_fds, process_max_fds, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_cpu_seconds_total,
// process_start_time_seconds, wsgate_build_info and
// wsgate_log_lines_dropped_total. A figure the process cannot read is left out.
void AddProcessMetrics(prometheus::Registry& registry);

}  // namespace wsgate::proxy
