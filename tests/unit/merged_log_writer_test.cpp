#include "platform/merged_log_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace wsgate::platform {
namespace {

// A record to add: a line (empty for lines dropped) at a moment, so many times.
struct Record {
  std::string line;
  std::uint64_t moment;
  std::uint32_t copies = 1;
};

// What the writer writes for these threads' records, each thread's added in turn.
std::string merged(const std::vector<std::vector<Record>>& threads, std::size_t maxHeld = 1u << 30) {
  char path[] = "/tmp/merged_log_writer_XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  std::atomic<std::size_t> held{0};
  std::vector<std::vector<LogChunk>> taken;
  for (const auto& records : threads) {
    ThreadLogBuffer buffer;
    for (const auto& record : records) {
      if (record.line.empty()) {
        // A line that needs a chunk of its own, past the bound: dropped; the next line kept reports it.
        std::atomic<std::size_t> full{maxHeld};
        const std::string lost(1 << 20, 'x');
        EXPECT_EQ(buffer.Add(lost, record.copies, record.moment, full, maxHeld), ThreadLogBuffer::Added::Dropped);
      } else {
        EXPECT_NE(buffer.Add(record.line, record.copies, record.moment, held, maxHeld),
                  ThreadLogBuffer::Added::Dropped);
      }
    }
    const auto lock = buffer.Lock();
    taken.push_back(buffer.TakeLocked().chunks);
  }
  std::string droppedText;
  MergedLogWriter writer(fd, [&](std::uint64_t dropped) {
    droppedText = "dropped " + std::to_string(dropped) + "\n";
    return std::string_view(droppedText);
  });
  std::size_t released = 0;
  writer.Write(taken, [&](std::size_t bytes) { released += bytes; });
  writer.Flush();
  std::size_t charged = 0;
  for (const auto& chunks : taken)
    for (const auto& chunk : chunks) {
      charged += chunk.capacity;
      EXPECT_EQ(chunk.bytes, nullptr) << "a chunk kept after its lines were gathered";
    }
  EXPECT_EQ(released, charged);
  EXPECT_EQ(released, held.load());
  std::string all;
  char chunk[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(path);
  return all;
}

TEST(MergedLogWriter, WritesEveryThreadsLinesInTheOrderOfTheirMoments) {
  const struct {
    const char* name;
    std::vector<std::vector<Record>> threads;
    std::string expected;
  } cases[] = {
      {"nothing", {}, ""},
      {"one thread", {{{"a\n", 5}, {"b\n", 6}}}, "a\nb\n"},
      {"interleaved", {{{"a1\n", 1}, {"a3\n", 3}}, {{"b2\n", 2}, {"b4\n", 4}}}, "a1\nb2\na3\nb4\n"},
      {"a run of one thread", {{{"a1\n", 1}, {"a2\n", 2}, {"a3\n", 3}}, {{"b9\n", 9}}}, "a1\na2\na3\nb9\n"},
      // A clock set back never reorders a thread's own lines.
      {"a thread's moments going back", {{{"a5\n", 5}, {"a1\n", 1}}, {{"b3\n", 3}}}, "b3\na5\na1\n"},
      {"copies", {{{"c\n", 2, 3}}, {{"d\n", 1}}}, "d\nc\nc\nc\n"},
      {"an empty thread", {{}, {{"x\n", 1}}}, "x\n"},
      {"dropped lines, reported in their place",
       {{{"a\n", 1}, {"", 2, 4}, {"", 3, 2}, {"b\n", 5}}, {{"y\n", 4}}},
       "a\ny\ndropped 6\nb\n"},
  };
  for (const auto& test : cases) EXPECT_EQ(merged(test.threads), test.expected) << test.name;
}

// A line longer than a write's gathering goes out whole, between its neighbours.
TEST(MergedLogWriter, AHugeLineKeepsItsPlace) {
  const std::string huge = std::string(3 << 20, 'h') + "\n";
  EXPECT_EQ(merged({{{"before\n", 1}, {huge, 2, 2}, {"after\n", 3}}}), "before\n" + huge + huge + "after\n");
}

}  // namespace
}  // namespace wsgate::platform
