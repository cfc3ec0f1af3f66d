#pragma once
// Writes the records that several threads' log buffers gave up (records as
// ThreadLogBuffer lays them out) to a descriptor as one stream: by their
// moments, each thread's records in the order it added them, with few large
// writes.
//
// Threads: one object on one thread at a time (the log's writer).
#include "platform/thread_log_buffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace wsgate::platform {

class MergedLogWriter {
 public:
  // The line that reports `dropped` lines, as the log shows it.
  using DroppedLine = std::function<std::string_view(std::uint64_t dropped)>;

  // The descriptor stays open and owned by the caller.
  MergedLogWriter(int fd, DroppedLine droppedLine);

  // Each of `threads` is one thread's chunks, oldest first. A chunk's memory
  // is given back as soon as its lines are gathered for writing, and
  // `released` told its capacity, so a slow descriptor holds no more than
  // the lines still to be gathered.
  void Write(std::vector<std::vector<LogChunk>>& threads, const std::function<void(std::size_t)>& released);
  // One line after those written so far.
  void WriteLine(std::string_view line);
  // Writes what is gathered for writing.
  void Flush();

 private:
  void append(std::string_view line, std::uint64_t copies);
  void writeAll(const char* bytes, std::size_t size);

  const int fd_;
  const DroppedLine droppedLine_;
  std::vector<char> staging_;  // gathered for the next write
};

}  // namespace wsgate::platform
