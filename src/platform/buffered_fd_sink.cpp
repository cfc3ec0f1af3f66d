#include "platform/buffered_fd_sink.h"

#include <fmt/format.h>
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
// Room of each batch: a full one is queued for the writer and a fresh one
// takes its place, as long as kMaxPendingLogBytes leaves room for it.
constexpr std::size_t kBatchCapacity = 4 * 1024 * 1024;
static_assert(kMaxPendingLogBytes >= 2 * kBatchCapacity, "room for a batch being written and one being gathered");
// Idle batches that keep their memory: a busy log need not allocate one for
// each batch it writes, and a quiet one holds little.
constexpr std::size_t kSpareBatches = 1;
// A line this long is queued by itself, right after the lines before it.
constexpr std::size_t kOwnLineBytes = kBatchCapacity / 2;
// Room for a line's date, time and source beside its message.
constexpr std::size_t kPrefixBytes = 128;

// Each formatter a sink is given gets a number no other formatter of any sink
// had, so a thread's copy is known to be current by its number alone.
std::atomic<std::uint64_t> lastFormatterNumber{0};

// This thread's copy of a sink's formatter: lines are formatted outside the
// sink's locks, which then guard no more than a batch's change.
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

BufferedFdSink::BufferedFdSink(int fd) : fd_(fd) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>());
  current_.store(takeBatchLocked());  // no other thread yet
  writer_ = std::thread([this] { writeLoop(); });
}

BufferedFdSink::~BufferedFdSink() {
  {
    std::lock_guard lock(sleepMutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  writeQueued();
}

void BufferedFdSink::formatLine(const spdlog::details::log_msg& message, spdlog::memory_buf_t& formatted) {
  if (threadFormatter.number != formatterNumber_.load(std::memory_order_acquire)) {
    std::lock_guard lock(formatterMutex_);
    threadFormatter.formatter = formatter_->clone();
    threadFormatter.number = formatterNumber_.load(std::memory_order_relaxed);
  }
  // Sized once: a long line grown by halves would hold its old and new copies at once.
  formatted.reserve(message.payload.size() + kPrefixBytes);
  threadFormatter.formatter->format(message, formatted);
}

void BufferedFdSink::log(const spdlog::details::log_msg& message) {
  spdlog::memory_buf_t formatted;
  formatLine(message, formatted);
  const std::string_view line(formatted.data(), formatted.size());
  if (line.size() >= kOwnLineBytes) {
    {
      std::lock_guard lock(queueMutex_);
      // The lines before it go first, so the current batch is queued before it.
      const bool inOrder = current_.load()->reserved.load() == 0 || rotateLocked();
      if (!inOrder || heldBytes_ + line.size() > kMaxPendingLogBytes) return countDroppedLocked();
      heldBytes_ += line.size();
      queued_.push_back({nullptr, std::string(line)});
      queuedCount_.store(queued_.size());
    }
    wakeWriter();
    return;
  }
  for (;;) {
    Batch* batch = current_.load();
    if (append(*batch, line) == Append::Done) return;
    {
      std::lock_guard lock(queueMutex_);
      // Another thread may have queued it meanwhile; else it is queued here.
      if (current_.load() != batch) continue;
      if (!rotateLocked()) return countDroppedLocked();
    }
    wakeWriter();
  }
}

BufferedFdSink::Append BufferedFdSink::append(Batch& batch, std::string_view line) {
  batch.users.fetch_add(1);
  // Queued meanwhile: its writer may already be waiting for its users.
  if (current_.load() != &batch) {
    batch.users.fetch_sub(1);
    return Append::Full;
  }
  const std::size_t at = batch.reserved.fetch_add(line.size());
  const bool fits = at + line.size() <= kBatchCapacity;
  if (fits) {
    std::memcpy(batch.bytes.get() + at, line.data(), line.size());
  } else {
    std::size_t first = batch.refusedAt.load();
    while (at < first && !batch.refusedAt.compare_exchange_weak(first, at)) {
    }
  }
  batch.users.fetch_sub(1);
  if (!fits) return Append::Full;
  // The writer waits for the first line, then for a batch's worth.
  if (at == 0 || (at < kBatchBytes && at + line.size() >= kBatchBytes)) wakeWriter();
  return Append::Done;
}

bool BufferedFdSink::rotateLocked() {
  Batch* fresh = takeBatchLocked();
  if (!fresh) return false;
  reportDroppedLocked(*fresh);
  queued_.push_back({current_.load(), {}});
  queuedCount_.store(queued_.size());
  current_.store(fresh);
  return true;
}

BufferedFdSink::Batch* BufferedFdSink::takeBatchLocked() {
  Batch* batch = nullptr;
  const auto holding =
      std::find_if(idle_.begin(), idle_.end(), [](const Batch* idle) { return idle->bytes != nullptr; });
  if (holding != idle_.end()) {
    batch = *holding;
    idle_.erase(holding);
    --idleHolding_;
  } else {
    if (heldBytes_ + kBatchCapacity > kMaxPendingLogBytes) return nullptr;
    if (idle_.empty()) {
      batches_.push_back(std::make_unique<Batch>());
      idle_.push_back(batches_.back().get());
    }
    batch = idle_.back();
    idle_.pop_back();
    batch->bytes.reset(new char[kBatchCapacity]);
    heldBytes_ += kBatchCapacity;
  }
  batch->Reset();
  return batch;
}

void BufferedFdSink::recycleLocked(Pending written) {
  if (!written.batch) {
    heldBytes_ -= written.ownLine.size();
    return;
  }
  idle_.push_back(written.batch);
  if (idleHolding_ < kSpareBatches) {
    ++idleHolding_;
    return;
  }
  written.batch->bytes.reset();
  heldBytes_ -= kBatchCapacity;
}

void BufferedFdSink::countDroppedLocked() {
  ++droppedUnreported_;
  droppedLines_.fetch_add(1, std::memory_order_relaxed);
}

void BufferedFdSink::reportDroppedLocked(Batch& fresh) {
  if (droppedUnreported_ == 0) return;
  const std::string text = fmt::format("log writes fell behind, {} lines dropped", droppedUnreported_);
  const spdlog::details::log_msg message(spdlog::source_loc{__FILE__, __LINE__, ""}, "", spdlog::level::warn, text);
  spdlog::memory_buf_t formatted;
  formatLine(message, formatted);
  std::memcpy(fresh.bytes.get(), formatted.data(), formatted.size());
  fresh.reserved.store(formatted.size());
  droppedUnreported_ = 0;
}

void BufferedFdSink::flush() { writeQueued(); }

void BufferedFdSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void BufferedFdSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(formatterMutex_);
  formatter_ = std::move(formatter);
  formatterNumber_.store(++lastFormatterNumber, std::memory_order_release);
}

void BufferedFdSink::wakeWriter() {
  // Taking the lock orders this wake after the writer's last look at the counts.
  { std::lock_guard lock(sleepMutex_); }
  wake_.notify_one();
}

void BufferedFdSink::writeLoop() {
  std::unique_lock lock(sleepMutex_);
  const auto gathered = [this] { return current_.load()->reserved.load(); };
  const auto queued = [this] { return queuedCount_.load() > 0; };
  while (!stopping_) {
    wake_.wait(lock, [&] { return stopping_ || queued() || gathered() > 0; });
    wake_.wait_for(lock, kGatherTime, [&] { return stopping_ || queued() || gathered() >= kBatchBytes; });
    lock.unlock();
    writeQueued();
    lock.lock();
  }
}

void BufferedFdSink::writeQueued() {
  std::lock_guard writeLock(writeMutex_);
  // Three rounds at most, so a writer never chases lines logged meanwhile: the
  // bound may leave no room to queue the current batch until the queued ones
  // are written, and the batch that takes its place may begin with the line
  // about the lines dropped.
  for (int round = 0; round < 3; ++round) {
    std::size_t count = 0;
    {
      std::lock_guard lock(queueMutex_);
      if (current_.load()->reserved.load() > 0) rotateLocked();
      count = queued_.size();
    }
    if (count == 0) return;
    for (; count > 0; --count) {
      Pending oldest;
      {
        std::lock_guard lock(queueMutex_);
        oldest = std::move(queued_.front());
        queued_.pop_front();
        queuedCount_.store(queued_.size());
      }
      if (Batch* batch = oldest.batch) {
        // Copies that began before it was queued finish within a few instructions.
        while (batch->users.load() != 0) std::this_thread::yield();
        writeAll(batch->bytes.get(), batch->Length());
      } else {
        writeAll(oldest.ownLine.data(), oldest.ownLine.size());
      }
      std::lock_guard lock(queueMutex_);
      recycleLocked(std::move(oldest));
    }
  }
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
