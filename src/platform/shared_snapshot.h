#pragma once
// One value that is replaced as a whole while readers use it: a reader takes
// the current snapshot once (per connection, per handshake) and keeps it for
// as long as it needs a consistent view; a replacement reaches readers that
// come after it, and the old value lives on until its last reader lets it
// go. Safe from any thread: each call holds a lock only to copy a pointer.
#include <memory>
#include <mutex>
#include <utility>

namespace wsgate::platform {

template <typename T>
class SharedSnapshot {
 public:
  explicit SharedSnapshot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSnapshot(const SharedSnapshot&) = delete;
  SharedSnapshot& operator=(const SharedSnapshot&) = delete;

  std::shared_ptr<T> Current() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Replace(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    // The old value, now in `value`, is released after the lock: its
    // destructor may be long (a TLS context, a whole configuration).
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace wsgate::platform
