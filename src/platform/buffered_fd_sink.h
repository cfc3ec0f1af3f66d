#pragma once
// A log sink that gathers whole lines in memory and lets its own thread write
// them to a file descriptor in batches: a logging thread never waits for a
// write, yet every line reaches the descriptor within a few milliseconds, whole
// and in the order the lines were logged.
#include "platform/spin_lock.h"

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace wsgate::platform {

class BufferedFdSink final : public spdlog::sinks::sink {
 public:
  // The descriptor stays open and owned by the caller.
  explicit BufferedFdSink(int fd);
  // Writes every line still gathered.
  ~BufferedFdSink() override;

  BufferedFdSink(const BufferedFdSink&) = delete;
  BufferedFdSink& operator=(const BufferedFdSink&) = delete;

  void log(const spdlog::details::log_msg& message) override;
  // Writes everything gathered so far before it returns.
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  void writeLoop();
  // Takes what is gathered and writes it; holds writeMutex_ so batches stay in order.
  void writeGathered();
  void writeAll(const std::string& bytes);

  // Wakes the writer; taken only to wake it or put it to sleep.
  void wakeWriter();

  const int fd_;
  std::mutex writeMutex_;  // taken before lock_, held across one batch's write
  SpinLock lock_;          // guards formatter_ and gathered_
  std::unique_ptr<spdlog::formatter> formatter_;
  std::atomic<std::uint64_t> formatterNumber_{0};  // written under lock_
  std::string gathered_;
  std::atomic<std::size_t> gatheredBytes_{0};  // gathered_.size(), for the writer's waits
  std::string writing_;  // the batch being written, kept for its capacity
  std::mutex sleepMutex_;  // guards stopping_; pairs with wake_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace wsgate::platform
