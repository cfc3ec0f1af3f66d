#include "proxy/figures/process_metrics.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace wsgate::proxy {
namespace {

// The fields after the command name up to the resident set (fields 3 to 24 of
// proc(5)): utime 700, stime 300, starttime 5000, vsize 123456, rss 42.
constexpr const char* kFields = "S 1 2 3 4 5 6 7 8 9 10 700 300 11 12 13 14 15 16 5000 123456 42 18446744073709551615";

struct Case {
  std::string name;
  std::string line;
  std::optional<ProcStat> parsed;
};

TEST(ParseProcStat, ReadsTheFieldsAfterTheCommandName) {
  const ProcStat expected{1000, 5000, 123456, 42};
  const std::vector<Case> cases = {
      {"plain name", std::string("1234 (wsgate) ") + kFields + "\n", expected},
      {"name with spaces and parentheses", std::string("1234 (a) b (c)) ") + kFields, expected},
      {"name that looks like fields", std::string("1234 (S 1 2 3) ") + kFields, expected},
      {"empty", "", std::nullopt},
      {"no command name", kFields, std::nullopt},
      {"too few fields", "1234 (wsgate) S 1 2 3", std::nullopt},
      {"a field that is no number", "1234 (wsgate) S 1 2 3 4 5 6 7 8 9 10 7x0 300 11 12 13 14 15 16 5000 123456 42",
       std::nullopt},
      {"a negative figure", "1234 (wsgate) S 1 2 3 4 5 6 7 8 9 10 700 300 11 12 13 14 15 16 5000 123456 -42",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseProcStat(c.line);
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->cpuTicks, c.parsed->cpuTicks) << c.name;
    EXPECT_EQ(parsed->startTicks, c.parsed->startTicks) << c.name;
    EXPECT_EQ(parsed->virtualBytes, c.parsed->virtualBytes) << c.name;
    EXPECT_EQ(parsed->residentPages, c.parsed->residentPages) << c.name;
  }
}

// {sample line's name and labels: value} of the text format.
std::map<std::string, double> samples(prometheus::Registry& registry) {
  std::map<std::string, double> found;
  std::istringstream lines(prometheus::TextSerializer().Serialize(registry.Collect()));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    found[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return found;
}

TEST(ProcessMetrics, ReportsThisProcess) {
  prometheus::Registry registry;
  AddProcessMetrics(registry);
  const auto found = samples(registry);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(found.at("process_open_fds"), 3);  // at least the standard three
  EXPECT_EQ(found.at("process_max_fds"), static_cast<double>(limit.rlim_cur));
  EXPECT_GT(found.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(found.at("process_virtual_memory_bytes"), found.at("process_resident_memory_bytes"));
  EXPECT_GE(found.at("process_cpu_seconds_total"), 0);
  EXPECT_LE(found.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(found.at("process_start_time_seconds"), now - 3600);
  EXPECT_EQ(found.at("wsgate_build_info{version=\"" WSGATE_VERSION "\"}"), 1);
  EXPECT_EQ(found.at("wsgate_log_lines_dropped_total"), 0);
}

}  // namespace
}  // namespace wsgate::proxy
