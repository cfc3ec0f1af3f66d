#pragma once
// The lines one thread logged that the log's writer has not taken yet: each
// line with the moment it was logged, in chunks of the thread's own, behind a
// lock that only the thread and, for the few instructions of a take, the
// writer use. Lines of many threads thus cost no shared memory traffic on the
// way in, and the moments let the writer put every thread's lines back in the
// order they were logged (a line logged after another one, by whichever
// thread, has a later moment on the clock all threads share).
//
// Threads: Add from the owning thread only; the others from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace wsgate::platform {

// How a line was kept: by the record layout of LogChunk.
struct LogRecordHeader {
  std::uint64_t moment;   // nanoseconds of the system clock when the line was logged
  std::uint32_t size;     // bytes of the line that follow; 0 for a report of dropped lines
  std::uint32_t copies;   // times the line is written; for a report, the lines dropped
};

// Records laid end to end: a header, then `size` bytes.
struct LogChunk {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
  std::size_t used = 0;
};

class ThreadLogBuffer {
 public:
  // What the writer should hear of an Add.
  enum class Added {
    Quietly,    // lines were already waiting; the writer comes for them anyway
    First,      // the first line since the last take
    Plenty,     // enough waiting to be written without a gathering wait
    Dropped,    // no room within the bound: the line was counted as dropped
  };
  // `line` `copies` times, logged at `moment`. Memory for a new chunk is charged to `heldBytes`
  // and refused past `maxHeldBytes`; the writer gives it back.
  Added Add(std::string_view line, std::uint32_t copies, std::uint64_t moment, std::atomic<std::size_t>& heldBytes,
            std::size_t maxHeldBytes);

  struct Taken {
    std::vector<LogChunk> chunks;  // oldest first
    std::uint64_t dropped = 0;     // dropped since the last line kept, not yet in a record
    bool ended = false;            // the thread ended: nothing more comes
  };
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
  // Everything added so far; the buffer starts empty again.
  Taken TakeLocked();
  // The owning thread ends.
  void MarkEnded();
  // Lines dropped since the buffer was made.
  std::uint64_t DroppedEver();

 private:
  // Room for `bytes` more in the last chunk, charging a new one if needed.
  char* reserveLocked(std::size_t bytes, std::atomic<std::size_t>& heldBytes, std::size_t maxHeldBytes);
  void putLocked(char* at, const LogRecordHeader& header, std::string_view line);

  std::mutex mutex_;  // guards everything below
  std::vector<LogChunk> chunks_;
  std::size_t bytesSinceTake_ = 0;
  std::uint64_t dropped_ = 0;  // not yet in a record
  std::uint64_t droppedEver_ = 0;
  bool ended_ = false;
};

}  // namespace wsgate::platform
