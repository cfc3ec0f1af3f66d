#pragma once
// For the operations an idle connection keeps pending for long (its wait for
// readability, its ping timer): each gets a block of its own size. Asio's
// default hands an operation a block cached by the thread, which may be one
// a larger, short-lived operation left (a handshake read), and an idle
// connection would hold that larger block for as long as it lasts.
#include <boost/asio/bind_allocator.hpp>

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

// `handler`, its operation allocated at its own size.
template <class Handler>
auto WithOwnSizeAllocation(Handler&& handler) {
  return boost::asio::bind_allocator(OwnSizeAllocator<void>(), std::forward<Handler>(handler));
}

}  // namespace wsgate::platform
