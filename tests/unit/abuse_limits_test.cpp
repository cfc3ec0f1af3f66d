// The bounds one client, one address and the whole service are held to: the
// message rate's token bucket, the connection limits and the throttle of
// their log lines.
#include "platform/log_throttle.h"
#include "platform/token_bucket.h"
#include "proxy/client/connection_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace wsgate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using proxy::ConnectionLimits;
using Refusal = ConnectionLimits::Refusal;

TEST(TokenBucket, TakesTheBurstAtOnceThenTheRate) {
  const Clock::time_point start = Clock::now();
  platform::TokenBucket bucket(10, 3, start);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(start)) << i;
  EXPECT_FALSE(bucket.Take(start));
  // A tenth of a second brings one token back, not more.
  EXPECT_TRUE(bucket.Take(start + 100ms));
  EXPECT_FALSE(bucket.Take(start + 100ms));
  // A long pause fills it to its burst, never beyond.
  const Clock::time_point later = start + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(later)) << i;
  EXPECT_FALSE(bucket.Take(later));
}

TEST(TokenBucket, ASteadySenderAtTheRateIsNeverRefused) {
  const Clock::time_point start = Clock::now();
  platform::TokenBucket bucket(50, 1, start);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(bucket.Take(start + i * 20ms)) << i;
  EXPECT_FALSE(bucket.Take(start + 9999 * 20ms + 1ms));
}

TEST(TokenBucket, AClockThatStepsBackGivesNothing) {
  const Clock::time_point start = Clock::now();
  platform::TokenBucket bucket(1, 1, start);
  EXPECT_TRUE(bucket.Take(start));
  EXPECT_FALSE(bucket.Take(start - 10s));
  EXPECT_FALSE(bucket.Take(start + 500ms));
  EXPECT_TRUE(bucket.Take(start + 1s));
}

TEST(LogThrottle, OneLinePerPeriod) {
  platform::LogThrottle throttle(1s);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(throttle.Allow(start));
  EXPECT_FALSE(throttle.Allow(start));
  EXPECT_FALSE(throttle.Allow(start + 999ms));
  EXPECT_TRUE(throttle.Allow(start + 1s));
  EXPECT_FALSE(throttle.Allow(start + 1500ms));
}

TEST(ConnectionLimits, WithoutBoundsAdmitsAllAndHoldsNothing) {
  ConnectionLimits limits(std::nullopt, std::nullopt);
  for (int i = 0; i < 100; ++i) {
    const auto admission = limits.Admit("10.0.0.1");
    EXPECT_EQ(admission.refusal, Refusal::None);
    EXPECT_EQ(admission.ticket, nullptr);
  }
}

TEST(ConnectionLimits, TheTotalAndEachAddressAreBoundAndPlacesComeBack) {
  struct Step {
    const char* address;
    Refusal expected;
  };
  ConnectionLimits limits(3, 2);
  std::vector<std::unique_ptr<ConnectionLimits::Ticket>> held;
  const Step steps[] = {
      {"10.0.0.1", Refusal::None},
      {"10.0.0.1", Refusal::None},
      {"10.0.0.1", Refusal::TooManyFromAddress},
      {"2001:db8::1", Refusal::None},
      // The total is judged first.
      {"10.0.0.9", Refusal::TooManyClients},
      {"10.0.0.1", Refusal::TooManyClients},
  };
  for (const Step& step : steps) {
    auto admission = limits.Admit(step.address);
    EXPECT_EQ(admission.refusal, step.expected) << step.address;
    EXPECT_EQ(admission.ticket == nullptr, step.expected != Refusal::None) << step.address;
    if (admission.ticket) held.push_back(std::move(admission.ticket));
  }
  // The first client of 10.0.0.1 leaves: one place in all, and one for it.
  held.erase(held.begin());
  EXPECT_EQ(limits.Admit("10.0.0.9").refusal, Refusal::None);
  held.clear();
  auto first = limits.Admit("10.0.0.1");
  auto second = limits.Admit("10.0.0.1");
  EXPECT_EQ(second.refusal, Refusal::None);
  EXPECT_EQ(limits.Admit("10.0.0.1").refusal, Refusal::TooManyFromAddress);
}

TEST(ConnectionLimits, NewBoundsHoldForTheNextHandshakeAndEveryPlaceComesBack) {
  ConnectionLimits limits(2, std::nullopt);
  std::vector<std::unique_ptr<ConnectionLimits::Ticket>> held;
  for (int i = 0; i < 2; ++i) held.push_back(limits.Admit("10.0.0.1").ticket);
  EXPECT_EQ(limits.Admit("10.0.0.2").refusal, Refusal::TooManyClients);
  // A lowered bound counts the places already held; a raised one admits more.
  proxy::Settings lowered;
  lowered.MaxClients = 1;
  limits.SetBounds(lowered);
  EXPECT_EQ(limits.Admit("10.0.0.2").refusal, Refusal::TooManyClients);
  proxy::Settings perAddress;
  perAddress.MaxClients = 10;
  perAddress.MaxClientsPerIp = 1;
  limits.SetBounds(perAddress);
  // The places held before the bound per address count in the total only.
  auto fromOne = limits.Admit("10.0.0.1");
  EXPECT_EQ(fromOne.refusal, Refusal::None);
  EXPECT_EQ(limits.Admit("10.0.0.1").refusal, Refusal::TooManyFromAddress);
  held.push_back(std::move(fromOne.ticket));
  // Without bounds nothing is held; the tickets still out give their places back.
  limits.SetBounds(proxy::Settings{});
  EXPECT_EQ(limits.Admit("10.0.0.1").ticket, nullptr);
  held.clear();
  limits.SetBounds(perAddress);
  for (const char* address : {"10.0.0.1", "10.0.0.2"}) {
    auto admission = limits.Admit(address);
    EXPECT_EQ(admission.refusal, Refusal::None) << address;
    held.push_back(std::move(admission.ticket));
  }
  EXPECT_EQ(limits.Admit("10.0.0.2").refusal, Refusal::TooManyFromAddress);
}

TEST(ConnectionLimits, ARefusedHandshakeTakesNoPlace) {
  ConnectionLimits limits(std::nullopt, 1);
  auto kept = limits.Admit("192.0.2.7");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(limits.Admit("192.0.2.7").refusal, Refusal::TooManyFromAddress);
  kept.ticket.reset();
  EXPECT_EQ(limits.Admit("192.0.2.7").refusal, Refusal::None);
}

}  // namespace
}  // namespace wsgate
