#include "platform/handoff.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using wsgate::platform::Handoff;
using wsgate::platform::HandoffStatus;
using namespace std::chrono_literals;

TEST(Handoff, SendFailsWhileNobodyWaits) {
  asio::io_context io;
  auto handoff = std::make_shared<Handoff<int>>(io.get_executor());
  EXPECT_FALSE(handoff->try_send(1));
  handoff->close();
  EXPECT_FALSE(handoff->try_send(2));
}

TEST(Handoff, ReceiveEndsAtDeadlineAndOnClose) {
  asio::io_context io;
  auto handoff = std::make_shared<Handoff<int>>(io.get_executor());
  std::vector<HandoffStatus> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    seen.push_back((co_await handoff->receive(Handoff<int>::Clock::now() + 5ms)).status);
    seen.push_back((co_await handoff->receive(Handoff<int>::Clock::time_point::max())).status);
    seen.push_back((co_await handoff->receive(Handoff<int>::Clock::time_point::max())).status);
  }, asio::detached);
  io.run_for(50ms);
  handoff->close();
  io.run();
  EXPECT_EQ(seen, (std::vector{HandoffStatus::Timeout, HandoffStatus::Closed, HandoffStatus::Closed}));
}

// A receiver parked when its io_context goes away must not keep itself
// alive: its coroutine holds the owner of the hand-off, as a pump holds its client.
TEST(Handoff, ShutdownReleasesParkedReceiver) {
  struct Owner {
    std::shared_ptr<Handoff<int>> inbox;
  };
  std::weak_ptr<Owner> watched;
  {
    asio::io_context io;
    auto owner = std::make_shared<Owner>(Owner{std::make_shared<Handoff<int>>(io.get_executor())});
    watched = owner;
    asio::co_spawn(io, [](std::shared_ptr<Owner> self) -> asio::awaitable<void> {
      co_await self->inbox->receive(Handoff<int>::Clock::time_point::max());
    }(std::move(owner)), asio::detached);
    io.run_for(10ms);
    EXPECT_FALSE(watched.expired());
  }
  EXPECT_TRUE(watched.expired());
}

// Every value that try_send accepted arrives exactly once, while senders on
// other threads race the receiver's deadlines: a deadline that moves with
// every receive, and a periodic one that stays while many receives pass.
class HandoffStress : public ::testing::TestWithParam<bool> {};

TEST_P(HandoffStress, EveryAcceptedValueIsReceivedOnce) {
  const bool periodicDeadline = GetParam();
  asio::thread_pool pool(4);
  auto strand = asio::make_strand(pool);
  auto handoff = std::make_shared<Handoff<std::uint64_t>>(strand);
  constexpr int kSenders = 4;
  constexpr std::uint64_t kAttemptsPerSender = 200000;

  std::atomic<std::uint64_t> acceptedCount{0}, acceptedSum{0};
  std::atomic<std::uint64_t> receivedCount{0}, receivedSum{0};
  std::atomic<bool> receiverDone{false};

  asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    auto tick = Handoff<std::uint64_t>::Clock::now() + 50us;
    for (;;) {
      if (!periodicDeadline) tick = Handoff<std::uint64_t>::Clock::now() + 50us;
      auto got = co_await handoff->receive(tick);
      if (got.status == HandoffStatus::Closed) break;
      if (got.status == HandoffStatus::Timeout) tick += 50us;
      if (got.status == HandoffStatus::Value) {
        receivedCount++;
        receivedSum += got.value;
      }
    }
    receiverDone = true;
  }, asio::detached);

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (std::uint64_t i = 0; i < kAttemptsPerSender; ++i) {
        std::uint64_t value = s * kAttemptsPerSender + i + 1;
        if (handoff->try_send(value)) {
          acceptedCount++;
          acceptedSum += value;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  handoff->close();
  pool.join();

  EXPECT_TRUE(receiverDone);
  EXPECT_GT(acceptedCount.load(), 0u);
  EXPECT_EQ(receivedCount.load(), acceptedCount.load());
  EXPECT_EQ(receivedSum.load(), acceptedSum.load());
}

INSTANTIATE_TEST_SUITE_P(Deadlines, HandoffStress, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Periodic" : "Moving"; });
