#include "platform/sweep.h"

#include <boost/asio/strand.hpp>

#include <stdexcept>
#include <utility>

namespace wsgate::platform {

namespace asio = boost::asio;

SweepTimer::SweepTimer(const asio::any_io_executor& executor, OnDue onDue)
    : sweep_(Sweep::Of(executor)), onDue_(onDue) {}

void SweepTimer::Set(Clock::time_point due) {
  std::lock_guard lock(sweep_.mutex_);
  sweep_.set(*this, due);
}

void SweepTimer::Clear() {
  std::lock_guard lock(sweep_.mutex_);
  sweep_.remove(*this);
}

Sweep::Sweep(asio::io_context& io) : service(io), timer_(io.get_executor()) {}

namespace {

// The io_context under an executor of one, or under a strand of one.
asio::io_context& ioContextOf(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return io->context();
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor().context();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return ioContextOf(strand->get_inner_executor());
  throw std::logic_error("a sweep runs on an io_context");
}

}  // namespace

Sweep& Sweep::Of(const asio::any_io_executor& executor) { return asio::use_service<Sweep>(ioContextOf(executor)); }

void Sweep::shutdown() {
  std::lock_guard lock(mutex_);
  shutDown_ = true;
  for (SweepTimer* timer : heap_) timer->heapIndex_ = SweepTimer::kNotDue;
  std::vector<SweepTimer*>().swap(heap_);
  timer_.cancel();
}

void Sweep::set(SweepTimer& timer, Clock::time_point due) {
  if (shutDown_) return;
  timer.due_ = due;
  if (timer.heapIndex_ == SweepTimer::kNotDue) {
    timer.heapIndex_ = heap_.size();
    heap_.push_back(&timer);
  }
  place(timer.heapIndex_);
  // A later due time than the pending wait's is found when that wait ends.
  if (due < armedAt_) arm(due);
}

void Sweep::remove(SweepTimer& timer) {
  const std::size_t index = timer.heapIndex_;
  if (index == SweepTimer::kNotDue) return;
  timer.heapIndex_ = SweepTimer::kNotDue;
  const std::size_t last = heap_.size() - 1;
  if (index != last) {
    heap_[index] = heap_[last];
    heap_[index]->heapIndex_ = index;
  }
  heap_.pop_back();
  if (index < heap_.size()) place(index);
  // The pending wait may end early for nothing; it then waits for the new first.
}

void Sweep::place(std::size_t index) {
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (heap_[parent]->due_ <= heap_[index]->due_) break;
    swapAt(index, parent);
    index = parent;
  }
  for (;;) {
    const std::size_t left = 2 * index + 1;
    if (left >= heap_.size()) break;
    const std::size_t right = left + 1;
    const std::size_t earlier = right < heap_.size() && heap_[right]->due_ < heap_[left]->due_ ? right : left;
    if (heap_[index]->due_ <= heap_[earlier]->due_) break;
    swapAt(index, earlier);
    index = earlier;
  }
}

void Sweep::swapAt(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->heapIndex_ = a;
  heap_[b]->heapIndex_ = b;
}

void Sweep::arm(Clock::time_point at) {
  armedAt_ = at;
  // Moving the expiry ends the wait before it with operation_aborted.
  timer_.expires_at(at);
  timer_.async_wait([this](const boost::system::error_code& ec) { expired(ec); });
}

void Sweep::expired(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  struct Call {
    std::shared_ptr<void> owner;
    SweepTimer::OnDue onDue;
  };
  std::vector<Call> calls;
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) return;
    armedAt_ = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    while (!heap_.empty() && heap_.front()->due_ <= now) {
      SweepTimer& due = *heap_.front();
      remove(due);
      // An owner on its way out (another thread drops it) gets no call.
      if (auto owner = due.owner_.lock()) calls.push_back({std::move(owner), due.onDue_});
    }
    if (!heap_.empty()) arm(heap_.front()->due_);
  }
  // Outside the lock: a call may set its timer again.
  for (Call& call : calls) call.onDue(std::move(call.owner));
}

}  // namespace wsgate::platform
