#include "platform/thread_log_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace wsgate::platform {

namespace {

// Room of a chunk: a busy thread charges the shared bound once in many lines,
// a quiet one holds little.
constexpr std::size_t kChunkBytes = 64 * 1024;
// Waiting bytes of one thread worth a write without the gathering wait.
constexpr std::size_t kPlentyBytes = 256 * 1024;

}  // namespace

ThreadLogBuffer::Added ThreadLogBuffer::Add(std::string_view line, std::uint32_t copies, std::uint64_t moment,
                                           std::atomic<std::size_t>& heldBytes, std::size_t maxHeldBytes) {
  const std::lock_guard lock(mutex_);
  const bool reportsDropped = dropped_ > 0;
  const std::size_t bytes = (reportsDropped ? 2 : 1) * sizeof(LogRecordHeader) + line.size();
  char* at = reserveLocked(bytes, heldBytes, maxHeldBytes);
  if (!at) {
    dropped_ += copies;
    droppedEver_ += copies;
    return Added::Dropped;
  }
  if (reportsDropped) {
    putLocked(at, {moment, 0, static_cast<std::uint32_t>(std::min<std::uint64_t>(dropped_, UINT32_MAX))}, {});
    dropped_ -= std::min<std::uint64_t>(dropped_, UINT32_MAX);
    at += sizeof(LogRecordHeader);
  }
  putLocked(at, {moment, static_cast<std::uint32_t>(line.size()), copies}, line);
  const std::size_t before = bytesSinceTake_;
  bytesSinceTake_ += bytes;
  if (before == 0) return Added::First;
  if (before < kPlentyBytes && bytesSinceTake_ >= kPlentyBytes) return Added::Plenty;
  return Added::Quietly;
}

char* ThreadLogBuffer::reserveLocked(std::size_t bytes, std::atomic<std::size_t>& heldBytes,
                                     std::size_t maxHeldBytes) {
  if (!chunks_.empty()) {
    LogChunk& last = chunks_.back();
    if (last.capacity - last.used >= bytes) {
      char* at = last.bytes.get() + last.used;
      last.used += bytes;
      return at;
    }
  }
  const std::size_t capacity = std::max(kChunkBytes, bytes);
  // Looked at first so that a log past its bound drops lines without writing shared memory.
  if (heldBytes.load(std::memory_order_relaxed) + capacity > maxHeldBytes) return nullptr;
  if (heldBytes.fetch_add(capacity, std::memory_order_relaxed) + capacity > maxHeldBytes) {
    heldBytes.fetch_sub(capacity, std::memory_order_relaxed);
    return nullptr;
  }
  LogChunk& chunk = chunks_.emplace_back();
  chunk.bytes.reset(new char[capacity]);
  chunk.capacity = capacity;
  chunk.used = bytes;
  return chunk.bytes.get();
}

void ThreadLogBuffer::putLocked(char* at, const LogRecordHeader& header, std::string_view line) {
  std::memcpy(at, &header, sizeof header);
  if (!line.empty()) std::memcpy(at + sizeof header, line.data(), line.size());
}

ThreadLogBuffer::Taken ThreadLogBuffer::TakeLocked() {
  Taken taken{std::exchange(chunks_, {}), std::exchange(dropped_, 0), ended_};
  bytesSinceTake_ = 0;
  return taken;
}

std::uint64_t ThreadLogBuffer::DroppedEver() {
  const std::lock_guard lock(mutex_);
  return droppedEver_;
}

void ThreadLogBuffer::MarkEnded() {
  const std::lock_guard lock(mutex_);
  ended_ = true;
}

}  // namespace wsgate::platform
