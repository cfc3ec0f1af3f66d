#include "platform/merged_log_writer.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <queue>
#include <unistd.h>
#include <utility>

namespace wsgate::platform {

namespace {

// Bytes gathered for one write: few system calls, little memory.
constexpr std::size_t kWriteBytes = 1 << 20;

// Where one thread's records are read.
class RecordCursor {
 public:
  RecordCursor(std::vector<LogChunk>& chunks, const std::function<void(std::size_t)>& released)
      : chunks_(chunks), released_(released) {
    settle();
  }

  bool Done() const { return chunk_ == chunks_.size(); }
  const LogRecordHeader& Header() const { return header_; }
  std::string_view Line() const { return {chunks_[chunk_].bytes.get() + offset_ + sizeof header_, header_.size}; }
  void Next() {
    offset_ += sizeof header_ + header_.size;
    settle();
  }

 private:
  // Onto the next record, past the chunks used up, whose lines are all gathered.
  void settle() {
    while (chunk_ < chunks_.size() && offset_ >= chunks_[chunk_].used) {
      chunks_[chunk_].bytes.reset();
      released_(chunks_[chunk_].capacity);
      ++chunk_;
      offset_ = 0;
    }
    if (!Done()) std::memcpy(&header_, chunks_[chunk_].bytes.get() + offset_, sizeof header_);
  }

  std::vector<LogChunk>& chunks_;
  const std::function<void(std::size_t)>& released_;
  std::size_t chunk_ = 0;
  std::size_t offset_ = 0;
  LogRecordHeader header_{};
};

}  // namespace

MergedLogWriter::MergedLogWriter(int fd, DroppedLine droppedLine) : fd_(fd), droppedLine_(std::move(droppedLine)) {
  staging_.reserve(kWriteBytes);
}

void MergedLogWriter::Write(std::vector<std::vector<LogChunk>>& threads,
                            const std::function<void(std::size_t)>& released) {
  std::vector<RecordCursor> cursors;
  cursors.reserve(threads.size());
  using Head = std::pair<std::uint64_t, std::size_t>;  // a thread's next moment, and the thread
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
  for (auto& chunks : threads) {
    cursors.emplace_back(chunks, released);
    if (!cursors.back().Done()) heads.push({cursors.back().Header().moment, cursors.size() - 1});
  }
  while (!heads.empty()) {
    const std::size_t thread = heads.top().second;
    heads.pop();
    RecordCursor& cursor = cursors[thread];
    // A thread's run of lines before any other thread's next one goes out without a look at the others.
    do {
      const LogRecordHeader& header = cursor.Header();
      if (header.size == 0)
        WriteLine(droppedLine_(header.copies));
      else
        append(cursor.Line(), header.copies);
      cursor.Next();
    } while (!cursor.Done() && (heads.empty() || cursor.Header().moment <= heads.top().first));
    if (!cursor.Done()) heads.push({cursor.Header().moment, thread});
  }
}

void MergedLogWriter::WriteLine(std::string_view line) { append(line, 1); }

void MergedLogWriter::append(std::string_view line, std::uint64_t copies) {
  if (line.size() > kWriteBytes) {
    Flush();
    for (; copies > 0; --copies) writeAll(line.data(), line.size());
    return;
  }
  for (; copies > 0; --copies) {
    if (staging_.size() + line.size() > kWriteBytes) Flush();
    staging_.insert(staging_.end(), line.begin(), line.end());
  }
}

void MergedLogWriter::Flush() {
  writeAll(staging_.data(), staging_.size());
  staging_.clear();
}

void MergedLogWriter::writeAll(const char* bytes, std::size_t size) {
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
