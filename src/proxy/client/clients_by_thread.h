#pragma once
// Clients sorted by the io thread their connection runs on: a push wakes its
// client's strand, and a wake-up from the strand's own thread costs no
// cross-thread signal, so a push to many is done by each thread for its own.
// A plain value; not safe to share while it is being filled.
#include "proxy/client/client.h"

#include <memory>
#include <vector>

namespace wsgate::proxy {

class ClientsByThread {
 public:
  using ClientRef = std::shared_ptr<Client>;
  // The clients of one thread.
  using Bucket = std::vector<ClientRef>;

  // Adds `client`, whose connection runs on `thread` (its Client::IoThread).
  void Add(const void* thread, ClientRef client) {
    // A handful of threads: a look along them beats a hash, and a run of
    // one thread's clients finds its bucket at once.
    if (last_ >= threads_.size() || threads_[last_] != thread) {
      last_ = 0;
      while (last_ < threads_.size() && threads_[last_] != thread) ++last_;
      if (last_ == threads_.size()) {
        threads_.push_back(thread);
        buckets_.emplace_back();
      }
    }
    buckets_[last_].push_back(std::move(client));
    ++size_;
  }

  std::size_t size() const { return size_; }
  std::vector<Bucket>& buckets() { return buckets_; }

 private:
  std::vector<const void*> threads_;
  std::vector<Bucket> buckets_;
  std::size_t last_ = 0;
  std::size_t size_ = 0;
};

}  // namespace wsgate::proxy
