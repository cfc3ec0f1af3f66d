#pragma once
// For the operations an idle connection keeps pending for long (its wait for
// readability, its ping timer): each gets a block of its own size. Asio's
// default hands an operation a block cached by the thread, which may be one
// a larger, short-lived operation left (a handshake read), and an idle
// connection would hold that larger block for as long as it lasts.
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <new>
#include <utility>

namespace wsgate::platform {

template <class T>
struct OwnSizeAllocator {
  using value_type = T;

  OwnSizeAllocator() = default;
  template <class U>
  OwnSizeAllocator(const OwnSizeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

  template <class U>
  bool operator==(const OwnSizeAllocator<U>&) const noexcept {
    return true;
  }
};

// A completion handler whose operation is allocated at its own size, and
// cancelled through `slot` when one is given. Not Asio's bind_allocator and
// bind_cancellation_slot: an operation for a handler wrapped in those holds a
// second copy of the executor.
template <class Handler>
class OwnSizeHandler {
 public:
  using allocator_type = OwnSizeAllocator<void>;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  explicit OwnSizeHandler(Handler handler, boost::asio::cancellation_slot slot = {})
      : handler_(std::move(handler)), slot_(slot) {}

  allocator_type get_allocator() const noexcept { return {}; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  template <class... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  Handler handler_;
  boost::asio::cancellation_slot slot_;
};

template <class Handler>
OwnSizeHandler<std::decay_t<Handler>> WithOwnSizeAllocation(Handler&& handler,
                                                            boost::asio::cancellation_slot slot = {}) {
  return OwnSizeHandler<std::decay_t<Handler>>(std::forward<Handler>(handler), slot);
}

}  // namespace wsgate::platform
