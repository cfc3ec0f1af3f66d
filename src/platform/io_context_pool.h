#pragma once
// Several io_contexts, each run by a thread of its own. Every accepted
// connection is placed on one of them, in turn, and stays there: its handlers
// never meet the other threads' in one scheduler queue or one epoll set, and
// a handler it posts runs on the thread that posted it instead of waking
// another.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace wsgate::platform {

class IoContextPool {
 public:
  explicit IoContextPool(unsigned size);

  // The first context, where the listeners and the stop run; it takes its
  // share of connections as well.
  boost::asio::io_context& Main() { return *contexts_.front(); }
  // The contexts in turn; safe from any thread.
  boost::asio::any_io_executor Next();
  // Runs every context until Stop, one of them on the calling thread.
  void Run();
  // Makes Run return; handlers not yet run are left, not run.
  void Stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> keepRunning_;  // Run lasts until Stop, not until a context runs out of work
  std::atomic<unsigned> next_{0};
};

}  // namespace wsgate::platform
