#pragma once
// An unbuffered channel with a non-blocking send, for one receiving coroutine.
//
// try_send succeeds only while the receiver is parked in receive() at that
// instant; a value it accepted is always delivered. close() wakes the
// receiver. receive() may also end at a deadline, which is how the periodic
// pings are built without a second timer.
//
// A parked receiver leaves its completion handler here; a sender takes it
// under the lock and posts it with the value, so a hand-off costs one trip
// through the receiver's strand. The deadline timer stays armed while the
// deadline does not change (a ping period spans many receives) and is the
// only thing that owns the parked handler at shutdown. Must be owned by a
// std::shared_ptr.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace wsgate::platform {

enum class HandoffStatus { Value, Timeout, Closed };

template <class T>
struct Received {
  HandoffStatus status;
  T value{};
};

template <class T>
class Handoff : public std::enable_shared_from_this<Handoff<T>> {
 public:
  using Clock = std::chrono::steady_clock;

  // `receiverExecutor` is the strand the receiving coroutine runs on.
  explicit Handoff(boost::asio::any_io_executor receiverExecutor)
      : receiverExecutor_(receiverExecutor), timer_(std::move(receiverExecutor)) {}

  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  bool try_send(T value) {
    return try_send(std::move(value), [](T&) { return false; });
  }

  // Like try_send, but first offers the value to `deliverHere(value)` while
  // the receiver is parked and held there: when it returns true the value
  // has been dealt with as the receiver would have, and the receiver stays
  // parked; otherwise the receiver gets the value, which deliverHere may have
  // marked. That spares a wake-up of the receiver for work the sender can do
  // at once, such as a write the socket takes whole.
  template <class DeliverHere>
  bool try_send(T value, DeliverHere&& deliverHere) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !parked_) return false;
      if (deliverHere(value)) return true;
      handler.swap(parked_);
    }
    resumeLater(std::move(handler), Received<T>{HandoffStatus::Value, std::move(value)});
    return true;
  }

  void close() {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      handler.swap(parked_);
    }
    // The receiver is done with its deadline too: an armed timer would keep
    // the io_context busy until then.
    boost::asio::post(receiverExecutor_, [self = this->shared_from_this(), handler = std::move(handler)]() mutable {
      self->timer_.cancel();
      if (handler) std::move(handler)(Received<T>{HandoffStatus::Closed});
    });
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Waits for one value until `deadline`. Must be started on the receiver
  // executor; the completion runs there too.
  template <class CompletionToken>
  auto async_receive(Clock::time_point deadline, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(Received<T>)>(
        [self = this->shared_from_this()](auto handler, Clock::time_point until) {
          self->park(Handler(std::move(handler)), until);
        },
        token, deadline);
  }

  boost::asio::awaitable<Received<T>> receive(Clock::time_point deadline) {
    return async_receive(deadline, boost::asio::use_awaitable);
  }

 private:
  // Never move-assigned: Boost 1.81's move assignment wraps the source in a
  // new handler instead of taking it over; swap() does it right.
  using Handler = boost::asio::any_completion_handler<void(Received<T>)>;

  // The timer's wait handler. Destroyed without being called only when the
  // io_context shuts down: it then drops the parked handler, which would
  // otherwise keep the receiving coroutine, and whatever owns this hand-off,
  // alive in a cycle.
  struct DeadlineWait {
    std::shared_ptr<Handoff> self;
    std::uint64_t arming;

    DeadlineWait(std::shared_ptr<Handoff> owner, std::uint64_t armingNumber)
        : self(std::move(owner)), arming(armingNumber) {}
    DeadlineWait(DeadlineWait&&) noexcept = default;
    DeadlineWait& operator=(DeadlineWait&&) = delete;
    ~DeadlineWait() {
      if (!self) return;
      Handler dropped;
      std::lock_guard lock(self->mutex_);
      dropped.swap(self->parked_);
    }
    void operator()(boost::system::error_code ec) {
      std::shared_ptr<Handoff> owner = std::move(self);
      owner->deadlinePassed(arming, ec);
    }
  };

  void park(Handler handler, Clock::time_point deadline) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) parked_.swap(handler);
    }
    if (handler) {
      resumeLater(std::move(handler), Received<T>{HandoffStatus::Closed});
      return;
    }
    if (timerArmed_ && armedDeadline_ == deadline) return;
    // Re-arming aborts the earlier wait, whose handler then sees a stale number.
    timerArmed_ = true;
    armedDeadline_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait(DeadlineWait(this->shared_from_this(), ++arming_));
  }

  // Runs on the receiver executor, like park().
  void deadlinePassed(std::uint64_t arming, boost::system::error_code ec) {
    if (arming != arming_) return;
    timerArmed_ = false;
    if (ec) return;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler.swap(parked_);
    }
    // Already on the receiver executor: resume it here.
    if (handler) std::move(handler)(Received<T>{HandoffStatus::Timeout});
  }

  // Resumes the receiver on its executor, never inside the caller.
  void resumeLater(Handler handler, Received<T> received) {
    boost::asio::post(receiverExecutor_, [handler = std::move(handler), received = std::move(received)]() mutable {
      std::move(handler)(std::move(received));
    });
  }

  const boost::asio::any_io_executor receiverExecutor_;
  mutable std::mutex mutex_;
  Handler parked_;  // set while the receiver waits
  bool closed_ = false;

  // Touched on the receiver executor only.
  boost::asio::steady_timer timer_;
  bool timerArmed_ = false;
  Clock::time_point armedDeadline_{};
  std::uint64_t arming_ = 0;
};

}  // namespace wsgate::platform
