#include "platform/buffered_fd_sink.h"

#include <spdlog/pattern_formatter.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <unistd.h>

namespace wsgate::platform {

namespace {

// How long the writer lets lines gather after the first one: short enough for
// someone watching the log, long enough to write many lines at once under load.
constexpr auto kGatherTime = std::chrono::milliseconds(2);
// Enough gathered to write at once, without waiting out the gather time.
constexpr std::size_t kBatchBytes = 64 * 1024;
// Beyond this the logging thread writes itself: the log falls behind no further
// than this and memory stays bounded when the descriptor is slow.
constexpr std::size_t kMaxGatheredBytes = 4 * 1024 * 1024;

// Each formatter a sink is given gets a number no other formatter of any sink
// had, so a thread's copy is known to be current by its number alone.
std::atomic<std::uint64_t> lastFormatterNumber{0};

// This thread's copy of a sink's formatter: lines are formatted outside the
// sink's lock, which then guards no more than an append.
struct ThreadFormatter {
  std::uint64_t number = 0;
  std::unique_ptr<spdlog::formatter> formatter;
};
thread_local ThreadFormatter threadFormatter;

}  // namespace

BufferedFdSink::BufferedFdSink(int fd) : fd_(fd), writer_([this] { writeLoop(); }) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>());
}

BufferedFdSink::~BufferedFdSink() {
  {
    std::lock_guard lock(sleepMutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  writeGathered();
}

void BufferedFdSink::log(const spdlog::details::log_msg& message) {
  if (threadFormatter.number != formatterNumber_.load(std::memory_order_acquire)) {
    std::lock_guard lock(lock_);
    threadFormatter.formatter = formatter_->clone();
    threadFormatter.number = formatterNumber_.load(std::memory_order_relaxed);
  }
  spdlog::memory_buf_t line;
  threadFormatter.formatter->format(message, line);
  std::size_t before = 0;
  std::size_t after = 0;
  {
    std::lock_guard lock(lock_);
    before = gathered_.size();
    gathered_.append(line.data(), line.size());
    after = gathered_.size();
    gatheredBytes_.store(after, std::memory_order_relaxed);
  }
  if (after > kMaxGatheredBytes) {
    flush();
  } else if (before == 0 || (before < kBatchBytes && after >= kBatchBytes)) {
    // The writer waits for the first line, then for a batch's worth.
    wakeWriter();
  }
}

void BufferedFdSink::flush() { writeGathered(); }

void BufferedFdSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void BufferedFdSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(lock_);
  formatter_ = std::move(formatter);
  formatterNumber_.store(++lastFormatterNumber, std::memory_order_release);
}

void BufferedFdSink::wakeWriter() {
  // Taking the lock orders this wake after the writer's last look at the count.
  { std::lock_guard lock(sleepMutex_); }
  wake_.notify_one();
}

void BufferedFdSink::writeLoop() {
  std::unique_lock lock(sleepMutex_);
  const auto gathered = [this] { return gatheredBytes_.load(std::memory_order_relaxed); };
  while (!stopping_) {
    wake_.wait(lock, [&] { return stopping_ || gathered() > 0; });
    wake_.wait_for(lock, kGatherTime, [&] { return stopping_ || gathered() >= kBatchBytes; });
    lock.unlock();
    writeGathered();
    lock.lock();
  }
}

void BufferedFdSink::writeGathered() {
  std::lock_guard writeLock(writeMutex_);
  {
    std::lock_guard lock(lock_);
    if (gathered_.empty()) return;
    writing_.swap(gathered_);
    gatheredBytes_.store(0, std::memory_order_relaxed);
  }
  writeAll(writing_);
  // The two buffers take turns; one huge line (a 100 MiB message logged whole)
  // must not keep its buffer for the rest of the process.
  if (writing_.capacity() > kMaxGatheredBytes) {
    std::string().swap(writing_);
  } else {
    writing_.clear();
  }
}

void BufferedFdSink::writeAll(const std::string& bytes) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to log to; dropping is all that can be done
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace wsgate::platform
