#pragma once
// A log sink that gathers whole lines in memory and lets its own thread write
// them to a file descriptor in batches: a logging thread never waits for a
// write, yet every line reaches the descriptor within a few milliseconds, whole
// and in the order the lines were logged.
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
  // Lines are copied into the current batch without a lock: a line reserves
  // its bytes with one atomic add, in the order the lines are logged, and
  // `users` counts the copies under way so that a batch is written only
  // once they are done.
  struct Batch {
    explicit Batch(std::size_t size) : bytes(new char[size]), capacity(size) {}
    void Reset();
    std::size_t Length() const;  // the bytes of whole lines

    std::unique_ptr<char[]> bytes;
    const std::size_t capacity;
    std::atomic<std::size_t> reserved{0};
    std::atomic<std::size_t> refusedAt{SIZE_MAX};  // where the first line that did not fit would have begun
    std::atomic<int> users{0};
  };

  enum class Append { Done, DoneFirst, DoneBatchFull, Full };
  Append append(std::string_view line);
  void writeLoop();
  // Puts the spare batch in place of the current one and writes the current
  // one, unless `only` is given and no longer current. Holds writeMutex_ so
  // batches stay in order; `alsoWrite` goes out right after the batch.
  void writeCurrent(const Batch* only = nullptr, std::string_view alsoWrite = {});
  void writeAll(const char* bytes, std::size_t size);

  // Wakes the writer; taken only to wake it or put it to sleep.
  void wakeWriter();

  const int fd_;
  std::mutex writeMutex_;      // held across one batch's swap and write
  std::mutex formatterMutex_;  // guards formatter_
  std::unique_ptr<spdlog::formatter> formatter_;
  std::atomic<std::uint64_t> formatterNumber_{0};  // written under formatterMutex_
  std::unique_ptr<Batch> batches_[2];
  std::atomic<Batch*> current_;
  Batch* spare_;                // under writeMutex_
  std::mutex sleepMutex_;  // guards stopping_; pairs with wake_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace wsgate::platform
