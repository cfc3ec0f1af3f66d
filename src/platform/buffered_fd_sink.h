#pragma once
// A log sink that gathers whole lines in memory and lets its own thread write
// them to a file descriptor in batches: a logging thread never waits for a
// write, yet every line reaches the descriptor within a few milliseconds, whole
// and in the order the lines were logged. When the descriptor takes less than
// is logged (a reader that stopped reading), lines past kMaxPendingLogBytes are
// dropped and counted, and the batch that follows the held ones begins with
// a line that says how many were dropped.
//
// Threads: log() from any number of threads at once; flush() and the
// destructor write on the calling thread, so they belong at exit only.
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wsgate::platform {

// The most log bytes held for the descriptor, in batches being gathered,
// waiting or being written: a log reader that stopped reading costs this much
// memory and no more.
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
  std::uint64_t DroppedLines() const { return droppedLines_.load(std::memory_order_relaxed); }

 private:
  // Lines are copied into the current batch without a lock: a line reserves
  // its bytes with one atomic add, in the order the lines are logged, and
  // `users` counts the copies under way so that a batch is written only
  // once they are done. A batch lives as long as the sink (a logging thread
  // may still hold its address after it was queued); the memory of an idle
  // one is given back.
  struct Batch {
    void Reset();
    std::size_t Length() const;  // the bytes of whole lines

    std::unique_ptr<char[]> bytes;  // null while idle with its memory given back
    std::atomic<std::size_t> reserved{0};
    std::atomic<std::size_t> refusedAt{SIZE_MAX};  // where the first line that did not fit would have begun
    std::atomic<int> users{0};
  };
  // What waits for the writer: a full batch, or a line too long for one.
  struct Pending {
    Batch* batch = nullptr;
    std::string ownLine;
  };

  enum class Append { Done, Full };
  // Writes `line` `copies` times, as one reservation; `copies` is 1 for a
  // line of kOwnLineBytes or more.
  void logFormatted(std::string_view line, std::size_t copies);
  Append append(Batch& batch, std::string_view line, std::size_t copies);
  // Queues the current batch for the writer and makes a fresh one current,
  // when the bound leaves room for it; else false.
  bool rotateLocked();
  // An idle batch with its memory, within the bound, else null.
  Batch* takeBatchLocked();
  void recycleLocked(Pending written);
  void countDroppedLocked(std::size_t lines);
  // Puts the line about the lines dropped at the start of `fresh`, which no
  // logging thread sees yet.
  void reportDroppedLocked(Batch& fresh);
  void formatLine(const spdlog::details::log_msg& message, spdlog::memory_buf_t& formatted);

  void writeLoop();
  // Writes the queued batches and the current one. Holds writeMutex_ so
  // batches stay in order.
  void writeQueued();
  void writeAll(const char* bytes, std::size_t size);
  // Wakes the writer; taken only to wake it or put it to sleep.
  void wakeWriter();

  const int fd_;
  std::mutex formatterMutex_;  // guards formatter_
  std::unique_ptr<spdlog::formatter> formatter_;
  std::atomic<std::uint64_t> formatterNumber_{0};  // written under formatterMutex_

  // Guards the members down to current_'s changes (methods named *Locked run
  // under it); never held across a write.
  std::mutex queueMutex_;
  std::vector<std::unique_ptr<Batch>> batches_;  // every batch made
  std::vector<Batch*> idle_;                     // neither current, queued nor being written
  std::deque<Pending> queued_;                   // oldest first
  std::size_t heldBytes_ = 0;  // memory of the batches and the own lines, the one being written included
  std::size_t idleHolding_ = 0;  // idle batches that kept their memory
  std::uint64_t droppedUnreported_ = 0;
  std::atomic<Batch*> current_{nullptr};
  std::atomic<std::size_t> queuedCount_{0};  // queued_.size(), for the writer's wake-up test
  std::atomic<std::uint64_t> droppedLines_{0};

  std::mutex writeMutex_;  // held across one drain of the queue
  std::mutex sleepMutex_;  // guards stopping_; pairs with wake_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace wsgate::platform
