#pragma once
// A log sink that gathers whole lines in memory and lets its own thread write
// them to a file descriptor in batches: a logging thread never waits for a
// write, yet every line reaches the descriptor within a few milliseconds, whole
// and in the order the lines were logged. Each thread formats its lines and
// keeps them in a buffer of its own (ThreadLogBuffer), so threads logging at
// once do not slow each other down; the writer takes every buffer at once and
// writes their lines in the order of their moments (MergedLogWriter). When the
// descriptor takes less than is logged (a reader that stopped reading), lines
// past kMaxPendingLogBytes are dropped and counted, and a line in their place
// says how many were dropped.
//
// Threads: log() from any number of threads at once; flush() and the
// destructor write on the calling thread, so they belong at exit only.
#include "platform/merged_log_writer.h"
#include "platform/thread_log_buffer.h"

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wsgate::platform {

// The most log bytes held for the descriptor, gathered or being written: a
// log reader that stopped reading costs this much memory and no more.
inline constexpr std::size_t kMaxPendingLogBytes = 64u << 20;

class BufferedFdSink final : public spdlog::sinks::sink {
 public:
  // The descriptor stays open and owned by the caller.
  explicit BufferedFdSink(int fd);
  // Writes every line still gathered.
  ~BufferedFdSink() override;

  BufferedFdSink(const BufferedFdSink&) = delete;
  BufferedFdSink& operator=(const BufferedFdSink&) = delete;

  void log(const spdlog::details::log_msg& message) override;
  // The line of `message`, formatted once, `count` times in a row: what
  // `count` calls of log() would write, for the cost of one.
  void LogCopies(const spdlog::details::log_msg& message, std::size_t count);
  // Writes everything gathered so far before it returns.
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Lines dropped since the sink was made, for want of room.
  std::uint64_t DroppedLines();

  // One thread's part of the sink (its buffer and formatter).
  struct ThreadState;

 private:
  // This thread's buffer and formatter for this sink, made on its first line.
  ThreadState& threadState();
  void add(ThreadLogBuffer& buffer, std::string_view line, std::uint32_t copies, std::uint64_t moment);
  void formatLine(ThreadState& state, const spdlog::details::log_msg& message);
  // The line about `dropped` lines, formatted on the writer's side.
  std::string_view droppedLine(std::uint64_t dropped);

  void writeLoop();
  // Takes every thread's lines at once and writes them. Holds writeMutex_ so
  // that the lines of one take are all written before those of the next.
  void writeTaken();
  // Wakes the writer; `plenty` cuts its gathering wait short.
  void wakeWriter(bool plenty);

  const int fd_;
  const std::uint64_t number_;  // no other sink of the process had it
  std::mutex formatterMutex_;   // guards formatter_ and droppedText_
  std::unique_ptr<spdlog::formatter> formatter_;
  std::string droppedText_;
  std::atomic<std::uint64_t> formatterNumber_{0};  // written under formatterMutex_

  std::atomic<std::size_t> heldBytes_{0};  // memory of the chunks not yet written
  std::mutex buffersMutex_;                // guards buffers_ and droppedOfEnded_
  std::vector<std::shared_ptr<ThreadLogBuffer>> buffers_;
  std::uint64_t droppedOfEnded_ = 0;  // by the threads whose buffers are gone; under buffersMutex_

  std::mutex writeMutex_;  // held across one take and its writes; guards output_
  MergedLogWriter output_;

  std::mutex sleepMutex_;  // guards the three flags; pairs with wake_
  std::condition_variable wake_;
  bool pending_ = false;
  bool plenty_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace wsgate::platform
