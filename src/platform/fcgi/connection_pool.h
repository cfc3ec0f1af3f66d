#pragma once
// The FastCGI connections of one node that stay open between requests: at
// most a fixed number at a time, shared by all io threads. Idle ones are
// taken last in, first out, so that the fewest stay warm; a request that
// finds every place taken waits for one without holding a thread.
// A connection goes preferably to a request of the io context it is
// registered with: moving it to another costs system calls, and waking a
// waiter there a thread switch.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace wsgate::platform::fcgi {

class ConnectionPool;

// One place within the pool's bound, held by one request: with the idle
// connection it came with, or empty, for the holder to open one. Destroyed,
// it puts an untouched idle connection back, else frees its place.
class PoolSlot {
 public:
  PoolSlot(std::shared_ptr<ConnectionPool> pool, std::optional<boost::asio::ip::tcp::socket> idle);
  PoolSlot(PoolSlot&& other) noexcept = default;
  PoolSlot& operator=(PoolSlot&&) = delete;
  ~PoolSlot();

  // The idle connection, which the holder now owns; nullopt for an empty place.
  std::optional<boost::asio::ip::tcp::socket> TakeIdle();
  // Keeps `connection`, which is at a record boundary, for the next request.
  void PutBack(boost::asio::ip::tcp::socket connection);

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::optional<boost::asio::ip::tcp::socket> idle_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(std::size_t maxConnections) : max_(maxConnections) {}

  // A place for a request running on the caller's executor, which must run
  // one handler at a time (a strand, or a context of one thread). Waits while
  // all places are taken, until `deadline` or until the caller's cancellation
  // ends the wait: then nullopt.
  boost::asio::awaitable<std::optional<PoolSlot>> Take(std::chrono::steady_clock::time_point deadline);

 private:
  friend class PoolSlot;
  using Socket = boost::asio::ip::tcp::socket;

  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor);
    boost::asio::steady_timer timer;  // cancelled to wake the waiter
    const boost::asio::execution_context* context;  // where the waiter runs
    std::size_t passedBy = 0;                       // waiters served before it while it was first
    bool served = false;                            // a place was handed over
    std::optional<Socket> handed;                   // with this idle connection, if any
  };

  struct Idle {
    Socket connection;
    const boost::asio::execution_context* context;  // where it is registered
  };

  void putBack(Socket connection);
  void free();
  // A place with the idle connection it holds, if any.
  using Place = std::optional<Socket>;
  // An idle connection, of `context` if there is one, or a place for a new
  // one; nullopt when all are taken. Called with the mutex held.
  std::optional<Place> takeFree(const boost::asio::execution_context* context);
  // Gives the place being freed, with `connection` (of `context`) if any, to
  // the first waiter, or to the first one of the connection's context unless
  // the first was passed by too often already; returns the waiter to wake,
  // null when nobody waits. Called with the mutex held.
  std::shared_ptr<Waiter> handOver(std::optional<Socket>& connection, const boost::asio::execution_context* context);
  // Wakes a waiter handed a place; called without the mutex.
  static void wake(const std::shared_ptr<Waiter>& waiter);

  const std::size_t max_;
  std::mutex mutex_;
  std::size_t taken_ = 0;  // places held by requests and by idle connections
  std::vector<Idle> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace wsgate::platform::fcgi
