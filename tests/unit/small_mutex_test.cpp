#include "platform/small_mutex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

using wsgate::platform::SmallMutex;

TEST(SmallMutex, KeepsEveryUpdateOfManyThreadsWhole) {
  // More threads than cores here, so that holders are preempted with
  // waiters asleep on the word, and two fields that a torn section would
  // leave apart.
  constexpr int kThreads = 32;
  constexpr int kSectionsPerThread = 20000;
  SmallMutex mutex;
  std::uint64_t total = 0;
  std::uint64_t mirror = 0;
  bool torn = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSectionsPerThread; ++i) {
        std::lock_guard lock(mutex);
        if (total != mirror) torn = true;
        ++total;
        ++mirror;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(total, std::uint64_t{kThreads} * kSectionsPerThread);
}

TEST(SmallMutex, TryLockFailsWhileHeldAndTakesItOnceFree) {
  SmallMutex mutex;
  std::unique_lock held(mutex);
  bool takenElsewhere = true;
  std::thread([&] { takenElsewhere = mutex.try_lock(); }).join();
  EXPECT_FALSE(takenElsewhere);
  held.unlock();
  std::thread([&] {
    takenElsewhere = mutex.try_lock();
    if (takenElsewhere) mutex.unlock();
  }).join();
  EXPECT_TRUE(takenElsewhere);
}
