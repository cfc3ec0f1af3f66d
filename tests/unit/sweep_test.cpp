// The sweep of an io_context: each SweepTimer's owner is called once its due
// time passes, in due order, never early, never after Clear or once the
// owner is gone, and timers set again from their calls on several threads
// at once are each called every time.
#include "platform/sweep.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using wsgate::platform::SweepTimer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An owner that records when each of its calls came.
struct Owner : std::enable_shared_from_this<Owner> {
  Owner(asio::io_context& io, int name, std::vector<int>& calls)
      : name(name), calls(calls), timer(asio::make_strand(io), &Owner::due) {}

  static std::shared_ptr<Owner> Make(asio::io_context& io, int name, std::vector<int>& calls) {
    auto owner = std::make_shared<Owner>(io, name, calls);
    owner->timer.SetOwner(owner);
    return owner;
  }

  static void due(std::shared_ptr<void> held) {
    auto self = std::static_pointer_cast<Owner>(std::move(held));
    self->calledAt = Clock::now();
    self->calls.push_back(self->name);
  }

  int name;
  std::vector<int>& calls;
  SweepTimer timer;
  Clock::time_point calledAt{};
};

TEST(Sweep, CallsEachOwnerOnceInDueOrderAndNeverEarly) {
  asio::io_context io;
  std::vector<int> calls;
  const auto start = Clock::now();
  // Set out of order, one of them already due.
  const std::vector<std::pair<int, Clock::duration>> cases = {{3, 40ms}, {1, 10ms}, {0, -5ms}, {4, 50ms}, {2, 25ms}};
  std::vector<std::shared_ptr<Owner>> owners;
  for (const auto& [name, after] : cases) {
    owners.push_back(Owner::Make(io, name, calls));
    owners.back()->timer.Set(start + after);
  }
  io.run();
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 3, 4}));
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_GE(owners[i]->calledAt, start + cases[i].second);
}

TEST(Sweep, ASecondSetReplacesTheDueTimeAndClearOrTheOwnersEndCancelsTheCall) {
  asio::io_context io;
  std::vector<int> calls;
  const auto start = Clock::now();
  auto later = Owner::Make(io, 1, calls);
  later->timer.Set(start + 5ms);
  later->timer.Set(start + 30ms);  // moved later
  auto sooner = Owner::Make(io, 2, calls);
  sooner->timer.Set(start + 1h);
  sooner->timer.Set(start + 10ms);  // moved sooner
  auto cleared = Owner::Make(io, 3, calls);
  cleared->timer.Set(start + 1ms);
  cleared->timer.Clear();
  auto gone = Owner::Make(io, 4, calls);
  gone->timer.Set(start + 1ms);
  gone.reset();
  io.run();
  EXPECT_EQ(calls, (std::vector<int>{2, 1}));
  EXPECT_GE(later->calledAt, start + 30ms);
}

TEST(Sweep, TimersSetAgainFromTheirCallsOnSeveralThreadsAreCalledEveryTime) {
  asio::io_context io;
  constexpr int kOwners = 200;
  constexpr int kRounds = 20;
  struct Repeating : std::enable_shared_from_this<Repeating> {
    explicit Repeating(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand, &Repeating::due) {}
    static void due(std::shared_ptr<void> held) {
      auto self = std::static_pointer_cast<Repeating>(std::move(held));
      const auto strand = self->strand;
      asio::dispatch(strand, [self = std::move(self)] {
        if (++self->calls < kRounds) self->timer.Set(Clock::now() + 1ms);
      });
    }
    asio::strand<asio::io_context::executor_type> strand;
    SweepTimer timer;
    int calls = 0;  // on the strand
  };
  std::vector<std::shared_ptr<Repeating>> owners;
  for (int i = 0; i < kOwners; ++i) {
    owners.push_back(std::make_shared<Repeating>(io));
    owners.back()->timer.SetOwner(owners.back());
    // Set from the owner's strand, as the service does.
    asio::dispatch(owners.back()->strand, [owner = owners.back(), i] { owner->timer.Set(Clock::now() + i % 7 * 1ms); });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  for (const auto& owner : owners) EXPECT_EQ(owner->calls, kRounds);
}

}  // namespace
