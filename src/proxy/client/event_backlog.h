#pragma once
// The bytes of one client's events that wait in the subscribers' queues:
// each event holds a charge for its size, released when the last frame that
// carries it is written or dropped. A client whose backlog passes its bound
// produces faster than the subscribers read, and is the one to end.
//
// NewCharge and Bytes run on the client's strand; a charge is released on
// whichever thread drops the last frame.
#include <atomic>
#include <cstddef>
#include <memory>

namespace wsgate::proxy {

class EventCharge {
 public:
  explicit EventCharge(std::shared_ptr<std::atomic<std::size_t>> waiting) : waiting_(std::move(waiting)) {}
  EventCharge(const EventCharge&) = delete;
  EventCharge& operator=(const EventCharge&) = delete;
  ~EventCharge() { waiting_->fetch_sub(bytes_, std::memory_order_relaxed); }

  // The event's size, once it is made; at most once.
  void Take(std::size_t bytes) {
    bytes_ = bytes;
    waiting_->fetch_add(bytes, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> waiting_;
  std::size_t bytes_ = 0;
};

class EventBacklog {
 public:
  // The charge of one event, to be held by every frame that carries it.
  std::shared_ptr<EventCharge> NewCharge() {
    if (!waiting_) waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
    return std::make_shared<EventCharge>(waiting_);
  }
  // What the charges still held add up to.
  std::size_t Bytes() const { return waiting_ ? waiting_->load(std::memory_order_relaxed) : 0; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> waiting_;  // made by the first charge: an idle client needs none
};

}  // namespace wsgate::proxy
