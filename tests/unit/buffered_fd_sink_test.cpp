#include "platform/buffered_fd_sink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wsgate::platform {
namespace {

// A temporary file the sink writes into; read back through its path.
struct LogFile {
  std::string path = std::string(::testing::TempDir()) + "buffered_fd_sink_XXXXXX";
  int fd = -1;
  LogFile() {
    fd = ::mkstemp(path.data());
    EXPECT_GE(fd, 0);
  }
  ~LogFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string contents() const {
    std::string all;
    char chunk[65536];
    const int reader = ::open(path.c_str(), O_RDONLY);
    for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
    ::close(reader);
    return all;
  }
};

std::shared_ptr<spdlog::logger> loggerOn(const std::shared_ptr<BufferedFdSink>& sink) {
  auto logger = std::make_shared<spdlog::logger>("test", sink);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  logger->flush_on(spdlog::level::off);
  return logger;
}

TEST(BufferedFdSink, LinesAppearWithoutAFlush) {
  LogFile file;
  auto sink = std::make_shared<BufferedFdSink>(file.fd);
  loggerOn(sink)->info("first line");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (file.contents().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(file.contents(), "first line\n");
}

TEST(BufferedFdSink, LinesFromManyThreadsStayWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 20000;  // several batches and the size bound's path
  LogFile file;
  {
    auto sink = std::make_shared<BufferedFdSink>(file.fd);
    auto logger = loggerOn(sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLinesEach; ++i) logger->info("thread {} line {} {:->100}", t, i, '|');
      });
    for (auto& thread : threads) thread.join();
  }  // the sink's end writes what is left
  std::istringstream lines(file.contents());
  std::map<int, int> next;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int thread = -1, index = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &thread, &index), 2) << line;
    ASSERT_EQ(line.size(), line.find('-') + 100) << line;
    ASSERT_EQ(index, next[thread]++) << line;
  }
  EXPECT_EQ(count, kThreads * kLinesEach);
}

// A line longer than a batch holds goes out by itself, in its place.
TEST(BufferedFdSink, AHugeLineKeepsItsPlace) {
  LogFile file;
  const std::string huge(5 << 20, 'h');
  {
    auto sink = std::make_shared<BufferedFdSink>(file.fd);
    auto logger = loggerOn(sink);
    logger->info("before");
    logger->info("{}", huge);
    logger->info("after");
  }
  EXPECT_EQ(file.contents(), "before\n" + huge + "\nafter\n");
}

// A reader that stops reading costs dropped lines, never a wait: logging goes
// on at full speed, memory stays within the bound, and once the reader reads
// again one line says how many lines were dropped, in their place.
TEST(BufferedFdSink, AStalledReaderCostsDroppedLinesNotAWait) {
  constexpr int kLines = 100000;  // about 100 MiB: far past the bound
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  auto sink = std::make_shared<BufferedFdSink>(pipeFds[1]);
  auto logger = loggerOn(sink);
  std::atomic<bool> allLogged{false};
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) logger->info("line {} {:->1000}", i, '|');
    allLogged = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!allLogged && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool loggedWhileStalled = allLogged;
  const std::uint64_t dropped = sink->DroppedLines();

  std::string read;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) read.append(chunk, static_cast<std::size_t>(n));
  });
  producer.join();
  sink->flush();  // with the reader back, makes room
  logger->info("after the stall");
  EXPECT_EQ(sink->DroppedLines(), dropped);
  logger.reset();
  sink.reset();  // writes what is left
  ::close(pipeFds[1]);
  reader.join();
  ::close(pipeFds[0]);

  ASSERT_TRUE(loggedWhileStalled) << "a logging thread waited for the stalled reader";
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kLines));
  std::istringstream lines(read);
  int written = 0, previous = -1;
  std::uint64_t reported = 0;
  std::string line, last;
  while (std::getline(lines, line)) {
    unsigned long long count = 0;
    int index = -1;
    if (std::sscanf(line.c_str(), "log writes fell behind, %llu lines dropped", &count) == 1) {
      reported += count;
    } else if (std::sscanf(line.c_str(), "line %d", &index) == 1) {
      ASSERT_EQ(line.size(), line.find('-') + 1000) << line.substr(0, 40);
      ASSERT_GT(index, previous);
      previous = index;
      ++written;
    }
    last = line;
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(written + dropped, static_cast<std::uint64_t>(kLines));
  EXPECT_EQ(last, "after the stall");
  // Held at most the bound and what the pipe took.
  EXPECT_LE(static_cast<std::size_t>(written) * 1013, kMaxPendingLogBytes + (1u << 20));
}

// Copies of one line go out as that many lines logged one by one: whole, each
// thread's in its order among its other lines, across batches, with the
// formatter's prefix on each.
TEST(BufferedFdSink, CopiesOfALineAreWholeLinesInTheirPlace) {
  constexpr int kThreads = 6;
  constexpr int kRoundsEach = 40;
  // Past one reservation's worth and, over all rounds, several batches.
  const std::size_t copiesInRound[] = {1, 2, 100, 1000, 5000};
  LogFile file;
  {
    auto sink = std::make_shared<BufferedFdSink>(file.fd);
    sink->set_pattern("<%v>");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRoundsEach; ++round) {
          const std::string single = fmt::format("thread {} round {} single", t, round);
          const std::string copy = fmt::format("thread {} round {} copy {:->200}", t, round, '|');
          sink->log(spdlog::details::log_msg("", spdlog::level::info, single));
          sink->LogCopies(spdlog::details::log_msg("", spdlog::level::info, copy), copiesInRound[round % 5]);
        }
      });
    for (auto& thread : threads) thread.join();
  }
  std::istringstream lines(file.contents());
  // Per thread: the round it is in, and the copies of that round seen so far
  // (-1 before its single line).
  std::map<int, std::pair<int, long>> at;
  for (int t = 0; t < kThreads; ++t) at[t] = {-1, 0};
  for (std::string line; std::getline(lines, line);) {
    int thread = -1, round = -1;
    char kind[8] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "<thread %d round %d %7[a-z]", &thread, &round, kind), 3) << line.substr(0, 60);
    auto& [currentRound, copiesSeen] = at[thread];
    if (std::string(kind) == "single") {
      if (currentRound >= 0) {
        ASSERT_EQ(copiesSeen, static_cast<long>(copiesInRound[currentRound % 5])) << line;
      }
      ASSERT_EQ(round, currentRound + 1) << line;
      currentRound = round;
      copiesSeen = 0;
      ASSERT_EQ(line, fmt::format("<thread {} round {} single>", thread, round));
    } else {
      ASSERT_EQ(round, currentRound) << line.substr(0, 60);
      ASSERT_EQ(line, fmt::format("<thread {} round {} copy {:->200}>", thread, round, '|'));
      ++copiesSeen;
    }
  }
  for (const auto& [thread, state] : at) {
    EXPECT_EQ(state.first, kRoundsEach - 1) << "thread " << thread;
    EXPECT_EQ(state.second, static_cast<long>(copiesInRound[(kRoundsEach - 1) % 5])) << "thread " << thread;
  }
}

TEST(BufferedFdSink, FlushWritesEverythingLogged) {
  LogFile file;
  auto sink = std::make_shared<BufferedFdSink>(file.fd);
  auto logger = loggerOn(sink);
  logger->info("a");
  logger->info("b");
  logger->flush();
  EXPECT_EQ(file.contents(), "a\nb\n");
}

// Lines of different threads keep the order in which they were logged: two
// threads taking turns, each logging after it saw the other's line logged.
TEST(BufferedFdSink, LinesOfThreadsTakingTurnsStayInTurn) {
  constexpr int kTurns = 20000;
  LogFile file;
  {
    auto sink = std::make_shared<BufferedFdSink>(file.fd);
    auto logger = loggerOn(sink);
    std::atomic<int> turn{0};
    auto player = [&](int self) {
      for (int i = self; i < kTurns; i += 2) {
        while (turn.load(std::memory_order_acquire) != i) std::this_thread::yield();
        logger->info("turn {}", i);
        turn.store(i + 1, std::memory_order_release);
      }
    };
    std::thread even(player, 0), odd(player, 1);
    even.join();
    odd.join();
  }
  std::istringstream lines(file.contents());
  int expected = 0;
  for (std::string line; std::getline(lines, line); ++expected) ASSERT_EQ(line, fmt::format("turn {}", expected));
  EXPECT_EQ(expected, kTurns);
}

// A thread may end right after logging: its lines still go out, without a flush.
TEST(BufferedFdSink, LinesOfAnEndedThreadAreWritten) {
  LogFile file;
  auto sink = std::make_shared<BufferedFdSink>(file.fd);
  auto logger = loggerOn(sink);
  for (int t = 0; t < 3; ++t) std::thread([&logger, t] { logger->info("from thread {}", t); }).join();
  const std::string expected = "from thread 0\nfrom thread 1\nfrom thread 2\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (file.contents() != expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(file.contents(), expected);
}

// A thread logs to each of two sinks; each gets its own lines, in its own form.
TEST(BufferedFdSink, EachSinkOfAThreadGetsItsOwnLines) {
  LogFile first, second;
  {
    auto one = std::make_shared<BufferedFdSink>(first.fd);
    auto other = std::make_shared<BufferedFdSink>(second.fd);
    one->set_pattern("%v");
    other->set_pattern("[%v]");
    for (int i = 0; i < 3; ++i) {
      one->log(spdlog::details::log_msg("", spdlog::level::info, fmt::format("one {}", i)));
      other->log(spdlog::details::log_msg("", spdlog::level::info, fmt::format("other {}", i)));
    }
  }
  EXPECT_EQ(first.contents(), "one 0\none 1\none 2\n");
  EXPECT_EQ(second.contents(), "[other 0]\n[other 1]\n[other 2]\n");
}

}  // namespace
}  // namespace wsgate::platform
