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
    if (bound == Bound::Checked && peerBlocked_ && queuedBytes_ > 0 && queuedBytes_ + frame.size() > boundBytes_) {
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
    writtenTotal_ += sent + std::exchange(droppedTotal_, 0);
    if (sent < bytes.size() && !ec) {
      // Ahead of whatever was queued meanwhile.
      OutboundFrame rest{.payload = MakeBytes(bytes.substr(sent))};
      queuedBytes_ += rest.size();
      pending_.insert(pending_.begin(), std::move(rest));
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
    if (pending_.empty()) {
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
      if (!writtenWaiter_) writtenWaiter_ = std::make_unique<boost::asio::steady_timer>(stream_.get_executor());
      writtenWaiter_->expires_at(deadline);
      waitedMark_ = mark;
      co_await writtenWaiter_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      waitedMark_ = 0;
    }
    co_return failure_;
  }

  // On the strand.
  const boost::system::error_code& Failure() const { return failure_; }

 private:
  void append(OutboundFrame frame) {
    queuedBytes_ += frame.size();
    queuedTotal_ += frame.size();
    pending_.push_back(std::move(frame));
  }

  // With mutex_ held: frames that have not begun to go out are dropped, as
  // their bytes had been written.
  void dropPending() {
    overBound_ = true;
    for (const auto& frame : pending_) {
      queuedBytes_ -= frame.size();
      droppedTotal_ += frame.size();
    }
    std::vector<OutboundFrame>().swap(pending_);
  }

  // Starts the pump unless it runs; releases `lock` first.
  Pushed wakePump(std::unique_lock<std::mutex>& lock) {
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
    {
      std::lock_guard lock(mutex_);
      if (failure_ || (writing_.empty() && pending_.empty())) {
        writtenTotal_ += std::exchange(droppedTotal_, 0);
        goIdle();
        notifyWritten();
        return;
      }
      if (writing_.empty()) {
        writing_.swap(pending_);
        queuedBytes_ = 0;
      }
    }
    const std::size_t total = gather();
    // Most batches fit the socket's send buffer: written here, the batch
    // needs no trip through the scheduler for an asynchronous completion.
    // The stream is in non-blocking mode.
    boost::system::error_code ec;
    std::size_t sent = 0;
    while (!ec && sent < total) {
      const std::size_t now = TryWriteNow(stream_, buffers_, ec);
      sent += now;
      consume(now);
    }
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      {
        std::lock_guard lock(mutex_);
        peerBlocked_ = true;
      }
      boost::asio::async_write(stream_, buffers_, [this, owner, sent](boost::system::error_code failed, std::size_t n) {
        batchWritten(owner, failed, sent + n);
      });
      return;
    }
    batchWritten(owner, ec, sent);
  }

  // Sets buffers_ to what goes out next of writing_: its frames in order up
  // to and including one piece, whose buffer is the queue's own, so a frame
  // of pieces goes out one piece per write. The count of bytes; gathered_
  // says how many frames go out to their end.
  std::size_t gather() {
    buffers_.clear();
    buffers_.reserve(writing_.size() * 2 + 1);
    gathered_ = 0;
    std::size_t total = 0;
    for (const auto& frame : writing_) {
      if (!midFrame_) {
        if (frame.headSize > 0) buffers_.push_back(boost::asio::buffer(frame.head.data(), frame.headSize));
        if (frame.payload && !frame.payload->empty()) buffers_.push_back(boost::asio::buffer(*frame.payload));
        total += frame.headSize + (frame.payload ? frame.payload->size() : 0);
      }
      if (frame.pieces && cursor_.produced < frame.pieces->Size()) {
        piece_.clear();
        frame.pieces->AppendPiece(cursor_, piece_);
        buffers_.push_back(boost::asio::buffer(piece_));
        total += piece_.size();
        midFrame_ = cursor_.produced < frame.pieces->Size();
        if (!midFrame_) {
          cursor_ = {};
          ++gathered_;
        }
        return total;
      }
      ++gathered_;
    }
    return total;
  }

  // Drops the first `bytes` of buffers_.
  void consume(std::size_t bytes) {
    auto first = buffers_.begin();
    while (first != buffers_.end() && bytes >= first->size()) bytes -= (first++)->size();
    buffers_.erase(buffers_.begin(), first);
    if (bytes > 0) buffers_.front() += bytes;
  }

  void batchWritten(const std::shared_ptr<void>& owner, boost::system::error_code ec, std::size_t written) {
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      writtenTotal_ += written + std::exchange(droppedTotal_, 0);
      peerBlocked_ = false;
      // Frames written to their end let go of their bytes at once, before
      // the rest of a batch behind a frame of pieces goes.
      writing_.erase(writing_.begin(), writing_.begin() + static_cast<std::ptrdiff_t>(gathered_));
      gathered_ = 0;
      if (ec) {
        failure_ = ec;
        closed_ = true;
        queuedBytes_ = 0;
        std::vector<OutboundFrame>().swap(pending_);
        std::vector<OutboundFrame>().swap(writing_);
      }
      more = !writing_.empty() || !pending_.empty();
      if (!more) goIdle();
    }
    if (ec && onFailure_) onFailure_(ec);
    notifyWritten();
    // Posted, not looped: a peer that keeps up with busy pushers must not
    // hold the thread from its other connections.
    if (more) boost::asio::post(stream_.get_executor(), [this, owner] { writeQueued(owner); });
  }

  // With mutex_ held: the pump stops, and an idle queue keeps no buffer.
  void goIdle() {
    pumping_ = false;
    std::vector<OutboundFrame>().swap(pending_);
    std::vector<OutboundFrame>().swap(writing_);
    std::vector<boost::asio::const_buffer>().swap(buffers_);
    gathered_ = 0;
    midFrame_ = false;
    cursor_ = {};
    std::string().swap(piece_);
  }

  void notifyWritten() {
    if (writtenWaiter_ && waitedMark_ != 0 && (failure_ || writtenTotal_ >= waitedMark_)) writtenWaiter_->cancel();
  }

  Stream& stream_;
  const std::size_t boundBytes_;
  std::weak_ptr<void> owner_;
  FailureHandler onFailure_;

  mutable std::mutex mutex_;
  // Under mutex_.
  std::vector<OutboundFrame> pending_;
  // Pending, not yet being written: a batch under way does not count, so a
  // large message to a peer that keeps up does not make the next push fail.
  std::size_t queuedBytes_ = 0;
  std::uint64_t queuedTotal_ = 0;  // ever queued
  std::uint64_t droppedTotal_ = 0; // dropped, counted as written at the next batch's end
  bool pumping_ = false;
  bool peerBlocked_ = false;  // a batch waits for the peer to take it
  bool closed_ = false;
  bool lastQueued_ = false;
  bool overBound_ = false;  // closed by a push over the bound; a last frame may still follow

  // On the strand (read under mutex_ too). writing_ is the batch under way:
  // the frames taken from pending_ that are not yet written to their end.
  std::vector<OutboundFrame> writing_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::size_t gathered_ = 0;  // frames of writing_ that buffers_ holds to their end
  bool midFrame_ = false;     // the first frame of writing_ has only pieces left to go
  PieceSource::Cursor cursor_;  // in the pieces of the first frame of writing_
  std::string piece_;           // the piece being written
  std::uint64_t writtenTotal_ = 0;
  boost::system::error_code failure_;
  std::unique_ptr<boost::asio::steady_timer> writtenWaiter_;  // made by the first wait
  std::uint64_t waitedMark_ = 0;
};

}  // namespace wsgate::platform
