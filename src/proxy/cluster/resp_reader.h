#pragma once
// Turns the bytes a Redis server sends into replies, one at a time, with
// hiredis's parser. What a peer may declare is bounded: a reply that
// announces more elements in all than any command of the cluster reads is
// refused as soon as its header is seen, before anything is allocated for
// it, so a few bytes cannot ask for gigabytes. After an error the reader is
// spent: the connection it reads must end.
// Not thread-safe: one reader per connection, used from its strand.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct redisReader;
struct redisReply;

namespace wsgate::proxy {

struct FreeReply {
  void operator()(redisReply* reply) const;
};
using ReplyPointer = std::unique_ptr<redisReply, FreeReply>;

class RespReader {
 public:
  // The most elements one reply may declare, its nested arrays included.
  static constexpr long kMostElements = 1L << 20;

  RespReader();
  ~RespReader();
  RespReader(const RespReader&) = delete;
  RespReader& operator=(const RespReader&) = delete;

  // Takes bytes as they arrive; false once the reader has failed.
  bool Feed(std::string_view bytes);
  // The next complete reply, or null when more bytes are needed or the
  // reader has failed (then `Error` says why).
  ReplyPointer Next();
  // Empty while the bytes make sense.
  const std::string& Error() const { return error_; }

 private:
  redisReader* reader_;
  long declared_ = 0;  // elements declared so far by the reply being read
  std::string error_;

  friend struct BoundedReplies;
};

}  // namespace wsgate::proxy
