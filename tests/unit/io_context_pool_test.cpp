// The io_context pool: connections are spread over its contexts in turn, each
// context runs on a thread of its own, and Run lasts until Stop.
#include "platform/io_context_pool.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using wsgate::platform::IoContextPool;

asio::execution_context* contextOf(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

TEST(IoContextPool, NextTakesEachContextInTurn) {
  IoContextPool pool(3);
  std::vector<asio::execution_context*> firstRound;
  for (int i = 0; i < 3; ++i) firstRound.push_back(contextOf(pool.Next()));
  EXPECT_EQ(std::set<asio::execution_context*>(firstRound.begin(), firstRound.end()).size(), 3u);
  EXPECT_EQ(firstRound[0], static_cast<asio::execution_context*>(&pool.Main()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(contextOf(pool.Next()), firstRound[i]);
}

TEST(IoContextPool, RunsEachContextOnItsOwnThreadUntilStop) {
  constexpr unsigned kSize = 4;
  IoContextPool pool(kSize);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::thread::id mainContextThread;
  std::atomic<unsigned> ran{0};
  for (unsigned i = 0; i < kSize; ++i) {
    const bool isMain = i == 0;
    asio::post(pool.Next(), [&, isMain] {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        if (isMain) mainContextThread = std::this_thread::get_id();
      }
      if (++ran == kSize) pool.Stop();
    });
  }
  // Run returns only through Stop: a context with no work left keeps running.
  pool.Run();
  EXPECT_EQ(ran.load(), kSize);
  EXPECT_EQ(threads.size(), kSize);
  EXPECT_EQ(mainContextThread, std::this_thread::get_id());
}

TEST(IoContextPool, StopBeforeRunMakesRunReturnAtOnce) {
  IoContextPool pool(2);
  pool.Stop();
  pool.Run();
  SUCCEED();
}

}  // namespace
