#include "proxy/cluster/resp_reader.h"

#include <hiredis/hiredis.h>

#include <new>

namespace wsgate::proxy {

namespace {

constexpr std::string_view kTooLarge = "reply too large";

std::string unreadable(const redisReader* reader) { return std::string("unreadable reply: ") + reader->errstr; }

// hiredis's own functions, which build the redisReply objects that
// freeReplyObject frees; taken once from a reader made with them.
const redisReplyObjectFunctions& defaultFunctions() {
  static const redisReplyObjectFunctions functions = [] {
    redisReader* reader = redisReaderCreate();
    const redisReplyObjectFunctions copy = *reader->fn;
    redisReaderFree(reader);
    return copy;
  }();
  return functions;
}

}  // namespace

// hiredis's functions, but an array past the bound is refused: hiredis then
// fails the read instead of allocating it.
struct BoundedReplies {
  static void* createArray(const redisReadTask* task, int elements) {
    auto* reader = static_cast<RespReader*>(task->privdata);
    if (elements < 0 || elements > RespReader::kMostElements - reader->declared_) {
      reader->error_ = kTooLarge;
      return nullptr;
    }
    reader->declared_ += elements;
    return defaultFunctions().createArray(task, elements);
  }

  static redisReplyObjectFunctions* functions() {
    static redisReplyObjectFunctions bounded = [] {
      redisReplyObjectFunctions copy = defaultFunctions();
      copy.createArray = createArray;
      return copy;
    }();
    return &bounded;
  }
};

void FreeReply::operator()(redisReply* reply) const { freeReplyObject(reply); }

RespReader::RespReader() : reader_(redisReaderCreateWithFunctions(BoundedReplies::functions())) {
  if (!reader_) throw std::bad_alloc();
  reader_->privdata = this;
}

RespReader::~RespReader() { redisReaderFree(reader_); }

bool RespReader::Feed(std::string_view bytes) {
  if (!error_.empty()) return false;
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) {
    error_ = unreadable(reader_);
    return false;
  }
  return true;
}

ReplyPointer RespReader::Next() {
  if (!error_.empty()) return nullptr;
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
    // A refused size reads as hiredis's "out of memory"; the refusal says more.
    if (error_.empty()) error_ = unreadable(reader_);
    return nullptr;
  }
  if (reply) declared_ = 0;
  return ReplyPointer(static_cast<redisReply*>(reply));
}

}  // namespace wsgate::proxy
