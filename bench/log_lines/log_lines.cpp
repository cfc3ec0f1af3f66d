// log_lines: many threads log lines of the service's text form through the
// service's log sink, into a file or into a pipe that a reader drains, and the
// tool prints lines/s as one JSON object: "logged" counts the calls until
// every thread has returned from its last one, "written" the lines that
// reached the descriptor (those not dropped) until the sink has written the
// last one out.
#include "platform/buffered_fd_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/args.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

}  // namespace

int main(int argc, char** argv) try {
  const bench::Args args(argc, argv,
                         {{"threads", "15"}, {"lines", "200000"}, {"into", "file"}, {"path", "/tmp/log_lines.out"}});
  const auto threads = static_cast<int>(args.integer("threads"));
  const auto linesEach = args.integer("lines");
  const std::string into = args.text("into");
  if (into != "file" && into != "pipe") throw std::invalid_argument("--into is file or pipe");

  int fd = -1;
  int readEnd = -1;
  std::thread reader;
  if (into == "file") {
    fd = ::open(args.text("path").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    int ends[2];
    if (::pipe(ends) == 0) {
      readEnd = ends[0];
      fd = ends[1];
      reader = std::thread([readEnd] {
        std::vector<char> chunk(1 << 20);
        while (::read(readEnd, chunk.data(), chunk.size()) > 0) {
        }
      });
    }
  }
  if (fd < 0) throw std::runtime_error("cannot open the log's descriptor");

  auto sink = std::make_shared<wsgate::platform::BufferedFdSink>(fd);
  auto logger = std::make_shared<spdlog::logger>("bench", sink);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y/%m/%d %H:%M:%S %s:%#: %v",
                                                                    spdlog::pattern_time_type::local));
  logger->flush_on(spdlog::level::off);
  logger->set_level(spdlog::level::debug);

  const auto start = Clock::now();
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t)
    loggers.emplace_back([&, t] {
      const std::string address = "127.0.0.1:" + std::to_string(40000 + t);
      for (std::int64_t i = 0; i < linesEach; ++i)
        logger->log(spdlog::source_loc{"src/redis/connection.cpp", 123, ""}, spdlog::level::debug,
                    "client {} command [PUBLISH * event-{}] reply :100", address, i);
    });
  for (auto& thread : loggers) thread.join();
  const auto logged = Clock::now();
  const std::uint64_t dropped = sink->DroppedLines();
  logger.reset();
  sink.reset();  // writes what is left
  const auto written = Clock::now();
  ::close(fd);
  if (reader.joinable()) reader.join();
  if (readEnd >= 0) ::close(readEnd);

  const double lines = static_cast<double>(threads) * static_cast<double>(linesEach);
  std::printf("{\"into\":\"%s\",\"threads\":%d,\"lines\":%.0f,\"logged_per_s\":%.0f,\"written_per_s\":%.0f,"
              "\"dropped\":%llu}\n",
              into.c_str(), threads, lines, lines / seconds(logged - start),
              (lines - static_cast<double>(dropped)) / seconds(written - start),
              static_cast<unsigned long long>(dropped));
  return 0;
} catch (const std::exception& error) {
  std::cerr << "log_lines: " << error.what() << "\n";
  return 2;
}
