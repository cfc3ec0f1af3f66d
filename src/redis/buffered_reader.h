#pragma once
// The read buffer of one control connection: made once, kept for the
// connection's life, so bytes read ahead begin the next request.
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

namespace wsgate::redis {

class BufferedReader {
 public:
  static constexpr std::size_t kSize = 4096;

  // Bytes received and not yet parsed.
  std::string_view Buffered() const { return {data_ + begin_, end_ - begin_}; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free room to read into, after moving the unparsed bytes to the front.
  std::span<char> Space() {
    if (begin_ > 0) {
      std::memmove(data_, data_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return {data_ + end_, kSize - end_};
  }
  void Commit(std::size_t n) { end_ += n; }

 private:
  char data_[kSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace wsgate::redis
