#include "platform/websocket/message_deflate.h"

#include "platform/websocket/permessage_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

namespace wsgate::platform::websocket {
namespace {

// What a sync flush ends with; permessage-deflate leaves it off the wire.
constexpr std::string_view kSyncFlushTail{"\x00\x00\xff\xff", 4};

// Inflated output grows by at most this much at a time, so a message past
// its bound costs no more than the bound and one step.
constexpr std::size_t kInflateStep = 16 * 1024;

// zlib's raw deflate takes no 8-bit window; its 9-bit one never reaches back
// more than 250 bytes (the window less the lookahead), so what it writes
// inflates within 256 bytes as well.
constexpr int kSmallestDeflateWindow = 9;

// Deflate's memory is per thread, not per connection: the default level.
constexpr int kDeflateMemLevel = 8;

class ThreadDeflater {
 public:
  explicit ThreadDeflater(int windowBits) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, kDeflateMemLevel,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ThreadDeflater() {
    if (ready_) deflateEnd(&stream_);
  }
  ThreadDeflater(const ThreadDeflater&) = delete;
  ThreadDeflater& operator=(const ThreadDeflater&) = delete;

  std::string Deflate(std::string_view message) {
    std::string out;
    // Only memory can fail zlib's set-up.
    if (!ready_) throw std::bad_alloc();
    deflateReset(&stream_);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    stream_.avail_in = static_cast<uInt>(message.size());
    // A sync flush adds a few bytes to the bound of the stream's end.
    out.resize(deflateBound(&stream_, static_cast<uLong>(message.size())) + 16);
    std::size_t produced = 0;
    do {
      if (produced == out.size()) out.resize(out.size() * 2);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      stream_.avail_out = static_cast<uInt>(out.size() - produced);
      deflate(&stream_, Z_SYNC_FLUSH);
      produced = out.size() - stream_.avail_out;
    } while (stream_.avail_out == 0);
    out.resize(produced);
    if (out.ends_with(kSyncFlushTail)) out.resize(out.size() - kSyncFlushTail.size());
    return out;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// Resizes `out` to `size` bytes; where the string's own growth would double
// its capacity past `limit`, the new buffer is `limit` bytes instead.
void growWithin(std::string& out, std::size_t size, std::size_t limit) {
  if (size > out.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(size, std::min(2 * out.capacity(), limit)));
    bigger.append(out);
    out.swap(bigger);
  }
  out.resize(size);
}

class ThreadInflater {
 public:
  ThreadInflater() {
    // The largest window inflates what any peer's window wrote.
    ready_ = inflateInit2(&stream_, -kMaxDeflateWindowBits) == Z_OK;
  }
  ~ThreadInflater() {
    if (ready_) inflateEnd(&stream_);
  }
  ThreadInflater(const ThreadInflater&) = delete;
  ThreadInflater& operator=(const ThreadInflater&) = delete;

  Inflated Inflate(std::string_view payload, std::size_t maxBytes, std::string& out) {
    out.clear();
    if (!ready_) return Inflated::Corrupt;
    inflateReset(&stream_);
    for (const std::string_view input : {payload, kSyncFlushTail}) {
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream_.avail_in = static_cast<uInt>(input.size());
      while (stream_.avail_in > 0) {
        // One byte past the bound is room enough to see it passed.
        const std::size_t before = out.size();
        const std::size_t step = std::min(kInflateStep, maxBytes + 1 - before);
        growWithin(out, before + step, maxBytes + 1);
        stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        stream_.avail_out = static_cast<uInt>(step);
        const int status = inflate(&stream_, Z_SYNC_FLUSH);
        out.resize(before + step - stream_.avail_out);
        if (out.size() > maxBytes) return Inflated::TooBig;
        if (status == Z_STREAM_END) return Inflated::Whole;
        if (status != Z_OK && status != Z_BUF_ERROR) return Inflated::Corrupt;
        if (status == Z_BUF_ERROR && stream_.avail_out != 0) return Inflated::Corrupt;
      }
    }
    return Inflated::Whole;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

ThreadDeflater& threadDeflater(int windowBits) {
  thread_local std::array<std::unique_ptr<ThreadDeflater>, kMaxDeflateWindowBits + 1> deflaters;
  auto& deflater = deflaters[windowBits];
  if (!deflater) deflater = std::make_unique<ThreadDeflater>(windowBits);
  return *deflater;
}

}  // namespace

std::string DeflateMessage(std::string_view message, int windowBits) {
  return threadDeflater(std::clamp(windowBits, kSmallestDeflateWindow, kMaxDeflateWindowBits)).Deflate(message);
}

Inflated InflateMessage(std::string_view payload, std::size_t maxBytes, std::string& out) {
  thread_local ThreadInflater inflater;
  return inflater.Inflate(payload, maxBytes, out);
}

const Bytes& OutgoingMessage::Deflated(int windowBits) const {
  const auto slot = static_cast<std::size_t>(std::clamp(windowBits, kMinDeflateWindowBits, kMaxDeflateWindowBits) -
                                             kMinDeflateWindowBits);
  std::call_once(made_[slot], [&] { deflated_[slot] = MakeBytes(DeflateMessage(*plain_, windowBits)); });
  return deflated_[slot];
}

}  // namespace wsgate::platform::websocket
