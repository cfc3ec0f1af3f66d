#include "proxy/figures/process_metrics.h"

#include "platform/logger.h"
#include "proxy/config/version.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wsgate::proxy {

namespace {

// Positions in a stat line, counted from the field after the command name
// (the state, field 3 of proc(5)).
constexpr std::size_t kUserTimeField = 11;
constexpr std::size_t kSystemTimeField = 12;
constexpr std::size_t kStartTimeField = 19;
constexpr std::size_t kVirtualSizeField = 20;
constexpr std::size_t kResidentField = 21;

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string fileText(const char* path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// When the machine booted, in seconds since the Unix epoch: /proc/stat's btime.
std::optional<std::uint64_t> bootTime() {
  std::ifstream stat("/proc/stat");
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("btime ", 0) == 0) return number(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> openFds() {
  std::error_code error;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
    ++count;
  if (error) return std::nullopt;
  return count;
}

std::optional<std::uint64_t> maxFds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

struct Figure {
  const char* name;
  const char* help;
  std::optional<double> value;
};

std::optional<double> real(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line) {
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::size_t at = nameEnd + 1; at < line.size();) {
    const std::size_t start = line.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \n", start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  if (fields.size() <= kResidentField) return std::nullopt;
  const auto user = number(fields[kUserTimeField]), system = number(fields[kSystemTimeField]),
             start = number(fields[kStartTimeField]), virtualSize = number(fields[kVirtualSizeField]),
             resident = number(fields[kResidentField]);
  if (!user || !system || !start || !virtualSize || !resident) return std::nullopt;
  return ProcStat{*user + *system, *start, *virtualSize, *resident};
}

void AddProcessMetrics(prometheus::Registry& registry) {
  const std::optional<ProcStat> stat = ParseProcStat(fileText("/proc/self/stat"));
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const std::optional<std::uint64_t> booted = bootTime();
  std::optional<double> cpuSeconds, startTime, resident, virtualSize;
  if (stat) {
    cpuSeconds = static_cast<double>(stat->cpuTicks) / ticks;
    if (booted) startTime = static_cast<double>(*booted) + static_cast<double>(stat->startTicks) / ticks;
    resident = static_cast<double>(stat->residentPages) * pageSize;
    virtualSize = static_cast<double>(stat->virtualBytes);
  }
  const Figure gauges[] = {
      {"process_open_fds", "Number of open file descriptors", real(openFds())},
      {"process_max_fds", "Maximum number of open file descriptors", real(maxFds())},
      {"process_resident_memory_bytes", "Resident memory size in bytes", resident},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes", virtualSize},
      {"process_start_time_seconds", "Start time of the process since the Unix epoch in seconds", startTime},
  };
  for (const Figure& figure : gauges) {
    if (!figure.value) continue;
    prometheus::BuildGauge().Name(figure.name).Help(figure.help).Register(registry).Add({}).Set(*figure.value);
  }
  const Figure counters[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds", cpuSeconds},
      {"wsgate_log_lines_dropped_total", "Log lines dropped because standard output took them too slowly",
       real(platform::DroppedLogLines())},
  };
  for (const Figure& figure : counters) {
    if (!figure.value) continue;
    auto& family = prometheus::BuildCounter().Name(figure.name).Help(figure.help).Register(registry);
    family.Add({}).Increment(*figure.value);
  }
  prometheus::BuildGauge()
      .Name("wsgate_build_info")
      .Help("The build of wsgate, as labels")
      .Register(registry)
      .Add({{"version", kVersion}})
      .Set(1);
}

}  // namespace wsgate::proxy
