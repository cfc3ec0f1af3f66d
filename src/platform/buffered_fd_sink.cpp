#include "platform/buffered_fd_sink.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

namespace wsgate::platform {

namespace {

// How long the writer lets lines gather after the first one: short enough for
// someone watching the log, long enough to write many lines at once under load.
constexpr auto kGatherTime = std::chrono::milliseconds(2);
// Room for a line's date, time and source beside its message.
constexpr std::size_t kPrefixBytes = 128;

// Numbers for sinks and formatters: a thread's state is known to be of this
// sink, and its formatter current, by number alone.
std::atomic<std::uint64_t> lastNumber{0};
std::uint64_t nextNumber() { return lastNumber.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

// What one thread keeps for one sink: its buffer, shared with the sink, and
// its own copy of the sink's formatter, so that lines are formatted outside
// every lock.
struct BufferedFdSink::ThreadState {
  std::uint64_t sink = 0;
  std::shared_ptr<ThreadLogBuffer> buffer;
  std::uint64_t formatterNumber = 0;
  std::unique_ptr<spdlog::formatter> formatter;
  spdlog::memory_buf_t line;
};

namespace {

// Every sink's state of this thread. A plain pointer, so that a line logged
// while the thread's other objects are being destroyed still finds a state.
struct ThreadStates {
  std::vector<std::unique_ptr<BufferedFdSink::ThreadState>> all;
};
thread_local ThreadStates* threadStates = nullptr;

// Tells the buffers when the thread ends, so the writer can let go of them
// once their lines are written.
struct ThreadStatesOwner {
  ~ThreadStatesOwner() {
    for (const auto& state : threadStates->all) state->buffer->MarkEnded();
    delete std::exchange(threadStates, nullptr);
  }
};
thread_local bool ownerMade = false;

ThreadStates& thisThreadStates() {
  if (!threadStates) {
    threadStates = new ThreadStates;
    // Made once per thread; a state made after it is gone stays until the process ends.
    if (!std::exchange(ownerMade, true)) {
      thread_local ThreadStatesOwner owner;
      (void)owner;
    }
  }
  return *threadStates;
}

}  // namespace

BufferedFdSink::BufferedFdSink(int fd)
    : fd_(fd), number_(nextNumber()), output_(fd, [this](std::uint64_t dropped) { return droppedLine(dropped); }) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>());
  writer_ = std::thread([this] { writeLoop(); });
}

BufferedFdSink::~BufferedFdSink() {
  {
    std::lock_guard lock(sleepMutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  writeTaken();
}

BufferedFdSink::ThreadState& BufferedFdSink::threadState() {
  auto& all = thisThreadStates().all;
  // The sink a thread logs to is nearly always its first one.
  for (const auto& state : all)
    if (state->sink == number_) return *state;
  // States of sinks that are gone hold the last reference to their buffers.
  std::erase_if(all, [](const auto& state) { return state->buffer.use_count() == 1; });
  auto& state = *all.emplace_back(std::make_unique<ThreadState>());
  state.sink = number_;
  state.buffer = std::make_shared<ThreadLogBuffer>();
  std::lock_guard lock(buffersMutex_);
  buffers_.push_back(state.buffer);
  return state;
}

void BufferedFdSink::formatLine(ThreadState& state, const spdlog::details::log_msg& message) {
  if (state.formatterNumber != formatterNumber_.load(std::memory_order_acquire)) {
    std::lock_guard lock(formatterMutex_);
    state.formatter = formatter_->clone();
    state.formatterNumber = formatterNumber_.load(std::memory_order_relaxed);
  }
  state.line.clear();
  // Sized once: a long line grown by halves would hold its old and new copies at once.
  state.line.reserve(message.payload.size() + kPrefixBytes);
  state.formatter->format(message, state.line);
}

void BufferedFdSink::log(const spdlog::details::log_msg& message) { LogCopies(message, 1); }

void BufferedFdSink::LogCopies(const spdlog::details::log_msg& message, std::size_t count) {
  if (count == 0) return;
  ThreadState& state = threadState();
  formatLine(state, message);
  const std::string_view line(state.line.data(), state.line.size());
  const auto moment = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(message.time.time_since_epoch()).count());
  while (count > 0) {
    const auto copies = static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
    add(*state.buffer, line, copies, moment);
    count -= copies;
  }
  // A long line's room goes back rather than staying with the thread.
  if (state.line.capacity() > kPrefixBytes * 64) state.line = spdlog::memory_buf_t();
}

void BufferedFdSink::add(ThreadLogBuffer& buffer, std::string_view line, std::uint32_t copies,
                         std::uint64_t moment) {
  switch (buffer.Add(line, copies, moment, heldBytes_, kMaxPendingLogBytes)) {
    case ThreadLogBuffer::Added::First: return wakeWriter(false);
    case ThreadLogBuffer::Added::Plenty: return wakeWriter(true);
    case ThreadLogBuffer::Added::Quietly:
    case ThreadLogBuffer::Added::Dropped: return;
  }
}

std::string_view BufferedFdSink::droppedLine(std::uint64_t dropped) {
  const std::string text = fmt::format("log writes fell behind, {} lines dropped", dropped);
  const spdlog::details::log_msg message(spdlog::source_loc{__FILE__, __LINE__, ""}, "", spdlog::level::warn, text);
  spdlog::memory_buf_t formatted;
  std::lock_guard lock(formatterMutex_);
  formatter_->format(message, formatted);
  droppedText_.assign(formatted.data(), formatted.size());
  return droppedText_;
}

void BufferedFdSink::flush() { writeTaken(); }

void BufferedFdSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void BufferedFdSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(formatterMutex_);
  formatter_ = std::move(formatter);
  formatterNumber_.store(nextNumber(), std::memory_order_release);
}

std::uint64_t BufferedFdSink::DroppedLines() {
  std::lock_guard lock(buffersMutex_);
  std::uint64_t dropped = droppedOfEnded_;
  for (const auto& buffer : buffers_) dropped += buffer->DroppedEver();
  return dropped;
}

void BufferedFdSink::wakeWriter(bool plenty) {
  {
    std::lock_guard lock(sleepMutex_);
    pending_ = true;
    plenty_ = plenty_ || plenty;
  }
  wake_.notify_one();
}

void BufferedFdSink::writeLoop() {
  std::unique_lock lock(sleepMutex_);
  while (!stopping_) {
    wake_.wait(lock, [&] { return stopping_ || pending_; });
    wake_.wait_for(lock, kGatherTime, [&] { return stopping_ || plenty_; });
    pending_ = plenty_ = false;
    lock.unlock();
    writeTaken();
    lock.lock();
  }
}

void BufferedFdSink::writeTaken() {
  std::lock_guard writeLock(writeMutex_);
  std::vector<std::vector<LogChunk>> taken;
  std::uint64_t droppedAtTake = 0;
  {
    std::lock_guard lock(buffersMutex_);
    // Every buffer locked at once: a line logged after another one, on any
    // thread, is then never taken before it.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(buffers_.size());
    for (const auto& buffer : buffers_) locks.push_back(buffer->Lock());
    std::vector<bool> ended;
    for (const auto& buffer : buffers_) {
      ThreadLogBuffer::Taken part = buffer->TakeLocked();
      taken.push_back(std::move(part.chunks));
      droppedAtTake += part.dropped;
      ended.push_back(part.ended);
    }
    locks.clear();
    for (std::size_t i = buffers_.size(); i-- > 0;) {
      if (!ended[i]) continue;
      droppedOfEnded_ += buffers_[i]->DroppedEver();
      buffers_.erase(buffers_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  output_.Write(taken, [this](std::size_t bytes) { heldBytes_.fetch_sub(bytes, std::memory_order_relaxed); });
  // Dropped after the last line their threads kept: after everything taken.
  if (droppedAtTake > 0) output_.WriteLine(droppedLine(droppedAtTake));
  output_.Flush();
}

}  // namespace wsgate::platform
