#pragma once
// The outbound side of one connection, for every protocol: a queue of
// frames bounded in bytes, drained by the connection's strand in gathered
// writes (many frames per system call); a frame of pieces (piece_source.h) goes
// out a piece per write, made just before it.
//
// Pushers on any thread append and return at once; they never wait for the
// peer and never touch the socket. A push fails only when the peer's socket
// is full and what waits behind it is over the bound (the peer is too slow:
// the owner then ends the connection),
// or once the last frame has been queued. What is held is at most the bound
// twice over (the batch being written, and what waits behind it) plus one
// frame. An idle queue holds no buffer and
// no pending operation. Each protocol supplies only its frame encoding.
#include "platform/bytes.h"
#include "platform/outbound_frame.h"
#include "platform/small_mutex.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace wsgate::platform {

enum class Pushed {
  Queued,
  OverBound,  // the queue was over its bound: nothing more is taken; pending frames are dropped
  Closed,     // the last frame was queued already, or a write failed
};

// Whether a push counts against the bound. Replies the owner waits for and
// small control frames do not: only what others push unasked can overrun a peer.
enum class Bound { Checked, Unchecked };

// The queue's attempt to write a batch at once, before an asynchronous write
// takes what is left: a non-blocking write. A stream that must not be
// written synchronously overloads it (found by argument-dependent lookup) to
// write nothing and report would_block.
template <class Stream>
std::size_t TryWriteNow(Stream& stream, const std::vector<boost::asio::const_buffer>& buffers,
                        boost::system::error_code& ec) {
  return stream.write_some(buffers, ec);
}

template <class Stream>
class OutboundQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using FailureHandler = std::function<void(const boost::system::error_code&)>;

  OutboundQueue(Stream& stream, std::size_t boundBytes) : stream_(stream), boundBytes_(boundBytes) {}
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // The object that owns the stream: kept alive while a write is under way.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // Called on the strand, once, when a write fails; the queue then takes nothing.
  void SetFailureHandler(FailureHandler handler) { onFailure_ = std::move(handler); }
  std::size_t BoundBytes() const { return boundBytes_; }

  // Any thread.
  Pushed Push(OutboundFrame frame, Bound bound = Bound::Checked) {
    std::unique_lock lock(mutex_);
    if (closed_) return Pushed::Closed;
    // Only a peer whose socket is full can be too slow; a frame larger than
    // the bound still goes to a peer that keeps up.
    if (bound == Bound::Checked && peerBlocked_ && batch_ && batch_->queuedBytes > 0 &&
        batch_->queuedBytes + frame.size() > boundBytes_) {
      closed_ = true;
      dropPending();
      return Pushed::OverBound;
    }
    append(std::move(frame));
    return wakePump(lock);
  }

  // Any thread: queues the connection's last frame (a close frame), after
  // what is queued or, with `dropQueued`, instead of what has not begun to go
  // out. False when the last frame was queued already.
  bool PushLast(OutboundFrame frame, bool dropQueued = false) {
    std::unique_lock lock(mutex_);
    if (closed_ && !overBound_) return false;
    const bool wasOverBound = overBound_;
    closed_ = true;
    lastQueued_ = true;
    overBound_ = false;
    if (dropQueued && !wasOverBound) dropPending();
    append(std::move(frame));
    wakePump(lock);
    return true;
  }

  // On the strand: writes `bytes` at once when nothing is queued or being
  // written, and queues what the socket does not take, unbounded. A batch
  // of replies then costs no allocation. `bytes` is left empty.
  Pushed WriteOrQueue(std::string& bytes) {
    std::unique_lock lock(mutex_);
    if (closed_) return Pushed::Closed;
    if (pumping_) {
      append(OutboundFrame{.payload = MakeBytes(std::exchange(bytes, {}))});
      return Pushed::Queued;
    }
    pumping_ = true;
    queuedTotal_ += bytes.size();
    lock.unlock();
    boost::system::error_code ec;
    std::size_t sent = 0;
    while (!ec && sent < bytes.size()) sent += stream_.write_some(boost::asio::buffer(bytes) + sent, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
    lock.lock();
    writtenTotal_ += sent + takeDropped();
    if (sent < bytes.size() && !ec) {
      // Ahead of whatever was queued meanwhile.
      OutboundFrame rest{.payload = MakeBytes(bytes.substr(sent))};
      Batch& batch = madeBatch();
      batch.queuedBytes += rest.size();
      batch.pending.insert(batch.pending.begin(), std::move(rest));
    }
    bytes.clear();
    if (ec) {
      failure_ = ec;
      closed_ = true;
      goIdle();
      lock.unlock();
      if (onFailure_) onFailure_(ec);
      notifyWritten();
      return Pushed::Queued;
    }
    if (!batch_ || batch_->pending.empty()) {
      goIdle();
      return Pushed::Queued;
    }
    auto owner = owner_.lock();
    lock.unlock();
    if (owner) boost::asio::post(stream_.get_executor(), [this, owner = std::move(owner)] { writeQueued(owner); });
    return Pushed::Queued;
  }

  // Any thread: nothing more is taken.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  // Any thread: the last frame is queued.
  bool LastQueued() const {
    std::lock_guard lock(mutex_);
    return lastQueued_;
  }

  // The total of bytes ever queued; WaitWritten waits for a mark.
  std::uint64_t Mark() const {
    std::lock_guard lock(mutex_);
    return queuedTotal_;
  }

  // On the strand: waits until every byte queued before `mark` was written,
  // a write failed or `deadline` passed; returns the failure, timed_out at
  // the deadline. One waiter at a time.
  boost::asio::awaitable<boost::system::error_code> WaitWritten(std::uint64_t mark,
                                                                Clock::time_point deadline = Clock::time_point::max()) {
    while (!failure_ && writtenTotal_ < mark) {
      if (Clock::now() >= deadline) co_return boost::asio::error::timed_out;
      if (!writtenWaiter_) writtenWaiter_ = std::make_unique<WrittenWaiter>(stream_.get_executor());
      writtenWaiter_->timer.expires_at(deadline);
      writtenWaiter_->mark = mark;
      co_await writtenWaiter_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      writtenWaiter_->mark = 0;
    }
    co_return failure_;
  }

  // On the strand.
  const boost::system::error_code& Failure() const { return failure_; }

 private:
  // What the queue holds only while frames wait or go out: an idle queue,
  // which is most connections most of the time, keeps a null pointer.
  struct Batch {
    // Under mutex_.
    std::vector<OutboundFrame> pending;
    // Pending, not yet being written: a batch under way does not count, so a
    // large message to a peer that keeps up does not make the next push fail.
    std::size_t queuedBytes = 0;
    std::uint64_t droppedTotal = 0;  // dropped, counted as written at the next batch's end
    // On the strand, while pumping_.
    // writing is the batch under way: the frames taken from pending that
    // are not yet written to their end.
    std::vector<OutboundFrame> writing;
    std::vector<boost::asio::const_buffer> buffers;
    std::size_t gathered = 0;     // frames of writing that buffers holds to their end
    bool midFrame = false;        // the first frame of writing has only pieces left to go
    PieceSource::Cursor cursor;   // in the pieces of the first frame of writing
    std::string piece;            // the piece being written
  };
  // Made by the first WaitWritten.
  struct WrittenWaiter {
    explicit WrittenWaiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    std::uint64_t mark = 0;  // what the waiter waits for; 0: none waits
  };

  // With mutex_ held.
  Batch& madeBatch() {
    if (!batch_) batch_ = std::make_unique<Batch>();
    return *batch_;
  }
  std::uint64_t takeDropped() { return batch_ ? std::exchange(batch_->droppedTotal, 0) : 0; }

  void append(OutboundFrame frame) {
    Batch& batch = madeBatch();
    batch.queuedBytes += frame.size();
    queuedTotal_ += frame.size();
    batch.pending.push_back(std::move(frame));
  }

  // With mutex_ held: frames that have not begun to go out are dropped, as
  // their bytes had been written.
  void dropPending() {
    overBound_ = true;
    if (!batch_) return;
    for (const auto& frame : batch_->pending) {
      batch_->queuedBytes -= frame.size();
      batch_->droppedTotal += frame.size();
    }
    std::vector<OutboundFrame>().swap(batch_->pending);
  }

  // Starts the pump unless it runs; releases `lock` first.
  Pushed wakePump(std::unique_lock<SmallMutex>& lock) {
    if (pumping_) return Pushed::Queued;
    auto owner = owner_.lock();
    if (!owner) return Pushed::Queued;
    pumping_ = true;
    lock.unlock();
    // On the strand's own thread the write starts here, without a trip
    // through the scheduler.
    boost::asio::dispatch(stream_.get_executor(), [this, owner = std::move(owner)] { writeQueued(owner); });
    return Pushed::Queued;
  }

  // On the strand, while pumping_.
  void writeQueued(const std::shared_ptr<void>& owner) {
    Batch* batch = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (failure_ || !batch_ || (batch_->writing.empty() && batch_->pending.empty())) {
        writtenTotal_ += takeDropped();
        goIdle();
        notifyWritten();
        return;
      }
      // Stays while pumping_: only the strand's goIdle frees it.
      batch = batch_.get();
      if (batch->writing.empty()) {
        batch->writing.swap(batch->pending);
        batch->queuedBytes = 0;
      }
    }
    auto& buffers = batch->buffers;
    const std::size_t total = gather(*batch);
    // Most batches fit the socket's send buffer: written here, the batch
    // needs no trip through the scheduler for an asynchronous completion.
    // The stream is in non-blocking mode.
    boost::system::error_code ec;
    std::size_t sent = 0;
    while (!ec && sent < total) {
      const std::size_t now = TryWriteNow(stream_, buffers, ec);
      sent += now;
      consume(buffers, now);
    }
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      {
        std::lock_guard lock(mutex_);
        peerBlocked_ = true;
      }
      boost::asio::async_write(stream_, buffers, [this, owner, sent](boost::system::error_code failed, std::size_t n) {
        batchWritten(owner, failed, sent + n);
      });
      return;
    }
    batchWritten(owner, ec, sent);
  }

  // Sets the batch's buffers to what goes out next of its writing: its
  // frames in order up to and including one piece, whose buffer is the
  // batch's own, so a frame of pieces goes out one piece per write. The
  // count of bytes; gathered says how many frames go out to their end.
  static std::size_t gather(Batch& batch) {
    batch.buffers.clear();
    batch.buffers.reserve(batch.writing.size() * 2 + 1);
    batch.gathered = 0;
    std::size_t total = 0;
    for (const auto& frame : batch.writing) {
      if (!batch.midFrame) {
        if (frame.headSize > 0) batch.buffers.push_back(boost::asio::buffer(frame.head.data(), frame.headSize));
        if (frame.payload && !frame.payload->empty()) batch.buffers.push_back(boost::asio::buffer(*frame.payload));
        total += frame.headSize + (frame.payload ? frame.payload->size() : 0);
      }
      if (frame.pieces && batch.cursor.produced < frame.pieces->Size()) {
        batch.piece.clear();
        frame.pieces->AppendPiece(batch.cursor, batch.piece);
        batch.buffers.push_back(boost::asio::buffer(batch.piece));
        total += batch.piece.size();
        batch.midFrame = batch.cursor.produced < frame.pieces->Size();
        if (!batch.midFrame) {
          batch.cursor = {};
          ++batch.gathered;
        }
        return total;
      }
      ++batch.gathered;
    }
    return total;
  }

  // Drops the first `bytes` of `buffers`.
  static void consume(std::vector<boost::asio::const_buffer>& buffers, std::size_t bytes) {
    auto first = buffers.begin();
    while (first != buffers.end() && bytes >= first->size()) bytes -= (first++)->size();
    buffers.erase(buffers.begin(), first);
    if (bytes > 0) buffers.front() += bytes;
  }

  void batchWritten(const std::shared_ptr<void>& owner, boost::system::error_code ec, std::size_t written) {
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      writtenTotal_ += written + takeDropped();
      peerBlocked_ = false;
      // Frames written to their end let go of their bytes at once, before
      // the rest of a batch behind a frame of pieces goes.
      auto& writing = batch_->writing;
      writing.erase(writing.begin(), writing.begin() + static_cast<std::ptrdiff_t>(batch_->gathered));
      batch_->gathered = 0;
      if (ec) {
        failure_ = ec;
        closed_ = true;
        batch_->queuedBytes = 0;
        std::vector<OutboundFrame>().swap(batch_->pending);
        std::vector<OutboundFrame>().swap(writing);
      }
      more = !writing.empty() || !batch_->pending.empty();
      if (!more) goIdle();
    }
    if (ec && onFailure_) onFailure_(ec);
    notifyWritten();
    // Posted, not looped: a peer that keeps up with busy pushers must not
    // hold the thread from its other connections.
    if (more) boost::asio::post(stream_.get_executor(), [this, owner] { writeQueued(owner); });
  }

  // With mutex_ held: the pump stops, and an idle queue keeps no batch.
  void goIdle() {
    pumping_ = false;
    batch_.reset();
  }

  void notifyWritten() {
    if (writtenWaiter_ && writtenWaiter_->mark != 0 && (failure_ || writtenTotal_ >= writtenWaiter_->mark))
      writtenWaiter_->timer.cancel();
  }

  Stream& stream_;
  const std::size_t boundBytes_;
  std::weak_ptr<void> owner_;
  FailureHandler onFailure_;

  mutable SmallMutex mutex_;
  // Under mutex_.
  bool pumping_ = false;
  bool peerBlocked_ = false;  // a batch waits for the peer to take it
  bool closed_ = false;
  bool lastQueued_ = false;
  bool overBound_ = false;  // closed by a push over the bound; a last frame may still follow
  std::uint64_t queuedTotal_ = 0;  // ever queued
  // Made by the first push (or a write the socket did not take whole), freed
  // by the strand when the pump goes idle.
  std::unique_ptr<Batch> batch_;

  // On the strand (read under mutex_ too).
  std::uint64_t writtenTotal_ = 0;
  boost::system::error_code failure_;
  std::unique_ptr<WrittenWaiter> writtenWaiter_;
};

}  // namespace wsgate::platform
