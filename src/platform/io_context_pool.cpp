#include "platform/io_context_pool.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <thread>

namespace wsgate::platform {

namespace asio = boost::asio;

IoContextPool::IoContextPool(unsigned size) {
  size = std::max(1u, size);
  for (unsigned i = 0; i < size; ++i) {
    // One thread runs each context; posts from the others stay safe.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // A context opens its reactor (an epoll set, a timer and a wake-up
    // descriptor) with its first timer or socket. Opened now, the process's
    // descriptor count does not step up as the first connections arrive.
    asio::steady_timer opensReactor(*contexts_.back());
    keepRunning_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

asio::any_io_executor IoContextPool::Next() {
  const unsigned turn = next_.fetch_add(1, std::memory_order_relaxed);
  return contexts_[turn % contexts_.size()]->get_executor();
}

void IoContextPool::Run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([io = contexts_[i].get()] { io->run(); });
  contexts_.front()->run();
  for (auto& thread : threads) thread.join();
}

void IoContextPool::Stop() {
  for (auto& io : contexts_) io->stop();
}

}  // namespace wsgate::platform
