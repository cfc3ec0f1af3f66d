#pragma once
// One timer per io_context for the deadlines its many connections keep
// (keep-alive pings, read deadlines). Each connection holds a SweepTimer, a
// due time in its context's heap, instead of an Asio timer and a pending
// wait of its own: an idle connection's deadlines cost a few words. The
// context's one timer waits for the earliest due time; when it passes, the
// owner of every SweepTimer then due is called, on the owner's strand.
//
// Threads: a SweepTimer is set, cleared and destroyed on its owner's strand.
// The timers of one context may be used from several threads at once (its
// heap has a lock of its own). The call holds the owner, and never comes
// once the owner is gone.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace wsgate::platform {

class Sweep;

class SweepTimer {
 public:
  using Clock = std::chrono::steady_clock;
  // Called, without any strand, with the owner held; it hands the work to
  // the owner's strand.
  using OnDue = void (*)(std::shared_ptr<void> owner);

  // Joins the sweep of `executor`'s io_context.
  SweepTimer(const boost::asio::any_io_executor& executor, OnDue onDue);
  SweepTimer(const SweepTimer&) = delete;
  SweepTimer& operator=(const SweepTimer&) = delete;
  ~SweepTimer() { Clear(); }

  // Whom the call holds; set once, before the first Set.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // The call comes once `due` has passed (at once when it has), unless Set
  // or Clear comes first; a later Set replaces the due time.
  void Set(Clock::time_point due);
  void Clear();

 private:
  friend class Sweep;
  static constexpr std::size_t kNotDue = static_cast<std::size_t>(-1);

  Sweep& sweep_;
  const OnDue onDue_;
  std::weak_ptr<void> owner_;
  // Under the sweep's lock.
  Clock::time_point due_{};
  std::size_t heapIndex_ = kNotDue;
};

// The sweep of one io_context: an Asio service, made by the first
// SweepTimer on the context.
class Sweep : public boost::asio::execution_context::service {
 public:
  using Clock = SweepTimer::Clock;
  static inline boost::asio::execution_context::id id;

  explicit Sweep(boost::asio::io_context& io);
  // The sweep of the io_context under `executor`.
  static Sweep& Of(const boost::asio::any_io_executor& executor);

 private:
  friend class SweepTimer;
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                                  boost::asio::io_context::executor_type>;

  void shutdown() override;
  // Under mutex_.
  void set(SweepTimer& timer, Clock::time_point due);
  void remove(SweepTimer& timer);
  void place(std::size_t index);  // moves heap_[index] up or down to where its due time belongs
  void swapAt(std::size_t a, std::size_t b);
  void arm(Clock::time_point at);
  // The context's timer went off: calls the owners of what is due.
  void expired(const boost::system::error_code& ec);

  std::mutex mutex_;
  // Under mutex_: a min-heap on the due time.
  std::vector<SweepTimer*> heap_;
  Timer timer_;
  Clock::time_point armedAt_ = Clock::time_point::max();  // when the pending wait ends; max: none
  bool shutDown_ = false;
};

}  // namespace wsgate::platform
