#include "platform/buffered_fd_sink.h"

#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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
// Room of each of the two batches. A logging thread that finds the current
// one full writes it itself: the log falls behind no further than this and
// memory stays bounded when the descriptor is slow.
constexpr std::size_t kBatchCapacity = 4 * 1024 * 1024;
// A line this long goes out by itself, right after the batch before it.
constexpr std::size_t kOwnWriteBytes = kBatchCapacity / 2;
// Room for a line's date, time and source beside its message.
constexpr std::size_t kPrefixBytes = 128;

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

void BufferedFdSink::Batch::Reset() {
  reserved.store(0);
  refusedAt.store(SIZE_MAX);
}

// Reservations are contiguous, so the lines that fitted are exactly those
// before the first refused one.
std::size_t BufferedFdSink::Batch::Length() const { return std::min(reserved.load(), refusedAt.load()); }

BufferedFdSink::BufferedFdSink(int fd)
    : fd_(fd),
      batches_{std::make_unique<Batch>(kBatchCapacity), std::make_unique<Batch>(kBatchCapacity)},
      current_(batches_[0].get()),
      spare_(batches_[1].get()),
      writer_([this] { writeLoop(); }) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>());
}

BufferedFdSink::~BufferedFdSink() {
  {
    std::lock_guard lock(sleepMutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  writeCurrent();
}

void BufferedFdSink::log(const spdlog::details::log_msg& message) {
  if (threadFormatter.number != formatterNumber_.load(std::memory_order_acquire)) {
    std::lock_guard lock(formatterMutex_);
    threadFormatter.formatter = formatter_->clone();
    threadFormatter.number = formatterNumber_.load(std::memory_order_relaxed);
  }
  spdlog::memory_buf_t formatted;
  // Sized once: a long line grown by halves would hold its old and new copies at once.
  formatted.reserve(message.payload.size() + kPrefixBytes);
  threadFormatter.formatter->format(message, formatted);
  const std::string_view line(formatted.data(), formatted.size());
  if (line.size() >= kOwnWriteBytes) {
    writeCurrent(nullptr, line);
    return;
  }
  for (;;) {
    Batch* batch = current_.load();
    batch->users.fetch_add(1);
    // Swapped out meanwhile: its writer may already be waiting for its users.
    if (current_.load() != batch) {
      batch->users.fetch_sub(1);
      continue;
    }
    const std::size_t at = batch->reserved.fetch_add(line.size());
    const bool fits = at + line.size() <= batch->capacity;
    if (fits) {
      std::memcpy(batch->bytes.get() + at, line.data(), line.size());
    } else {
      std::size_t first = batch->refusedAt.load();
      while (at < first && !batch->refusedAt.compare_exchange_weak(first, at)) {
      }
    }
    batch->users.fetch_sub(1);
    if (!fits) {
      writeCurrent(batch);
      continue;
    }
    // The writer waits for the first line, then for a batch's worth.
    if (at == 0 || (at < kBatchBytes && at + line.size() >= kBatchBytes)) wakeWriter();
    return;
  }
}

void BufferedFdSink::flush() { writeCurrent(); }

void BufferedFdSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void BufferedFdSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(formatterMutex_);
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
  const auto gathered = [this] { return current_.load()->reserved.load(); };
  while (!stopping_) {
    wake_.wait(lock, [&] { return stopping_ || gathered() > 0; });
    wake_.wait_for(lock, kGatherTime, [&] { return stopping_ || gathered() >= kBatchBytes; });
    lock.unlock();
    writeCurrent();
    lock.lock();
  }
}

void BufferedFdSink::writeCurrent(const Batch* only, std::string_view alsoWrite) {
  std::lock_guard writeLock(writeMutex_);
  Batch* batch = current_.load();
  if (only != nullptr && batch != only) return;
  if (batch->reserved.load() > 0) {
    // No copy can be under way in the spare: its users were waited for
    // before it was written.
    spare_->Reset();
    current_.store(spare_);
    spare_ = batch;
    // Copies that began before the swap finish within a few instructions.
    while (batch->users.load() != 0) std::this_thread::yield();
    writeAll(batch->bytes.get(), batch->Length());
  }
  if (!alsoWrite.empty()) writeAll(alsoWrite.data(), alsoWrite.size());
}

void BufferedFdSink::writeAll(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to log to; dropping is all that can be done
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace wsgate::platform
