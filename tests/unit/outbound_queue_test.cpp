// The outbound queue under pushers on many threads: every frame arrives
// once, in each pusher's order, whole; the bound closes a stalled peer.
#include "platform/outbound_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <future>
#include <map>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using wsgate::platform::Bound;
using wsgate::platform::BytesPieces;
using wsgate::platform::EnclosedPieces;
using wsgate::platform::kPieceBytes;
using wsgate::platform::PieceSource;
using wsgate::platform::MakeBytes;
using wsgate::platform::OutboundFrame;
using wsgate::platform::OutboundQueue;
using wsgate::platform::Pushed;

namespace {

// A socket and its queue, as a connection owns them.
struct Owner {
  explicit Owner(asio::io_context& io, std::size_t bound) : socket(asio::make_strand(io)), queue(socket, bound) {}
  local::socket socket;
  OutboundQueue<local::socket> queue;
};

// "pusher:number\n" frames, with a framing head of one byte ('<').
OutboundFrame line(int pusher, int number) {
  OutboundFrame frame;
  frame.head[0] = '<';
  frame.headSize = 1;
  frame.payload = MakeBytes(fmt::format("{}:{}\n", pusher, number));
  return frame;
}

class OutboundQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<Owner> open(std::size_t bound) {
    auto owner = std::make_shared<Owner>(io, bound);
    asio::local::connect_pair(owner->socket, peer);
    owner->socket.non_blocking(true);
    owner->queue.SetOwner(owner);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    return owner;
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  local::socket peer{io};
};

TEST_F(OutboundQueueTest, FramesOfManyPushersArriveOnceWholeAndInEachPushersOrder) {
  auto owner = open(std::size_t(1) << 30);
  constexpr int kPushers = 6;
  constexpr int kFrames = 20'000;
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int n = 0; n < kFrames; ++n) ASSERT_EQ(owner->queue.Push(line(p, n)), Pushed::Queued);
    });
  }
  // Replies written on the strand itself go in between, whole.
  std::promise<void> repliesDone;
  asio::post(owner->socket.get_executor(), [&] {
    for (int n = 0; n < 100; ++n) {
      std::string reply = fmt::format("<{}:{}\n", kPushers, n);
      EXPECT_EQ(owner->queue.WriteOrQueue(reply), Pushed::Queued);
    }
    repliesDone.set_value();
  });
  std::map<int, int> next;
  int lines = 0;
  asio::streambuf buffer;
  while (lines < kPushers * kFrames + 100) {
    const std::size_t got = asio::read_until(peer, buffer, '\n');
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + got);
    buffer.consume(got);
    ASSERT_EQ(text.front(), '<') << text;
    const auto colon = text.find(':');
    const int pusher = std::stoi(text.substr(1, colon - 1));
    const int number = std::stoi(text.substr(colon + 1));
    ASSERT_EQ(number, next[pusher]++) << "pusher " << pusher;
    ++lines;
  }
  for (auto& pusher : pushers) pusher.join();
  repliesDone.get_future().wait();
  EXPECT_EQ(next[kPushers], 100);
}

TEST_F(OutboundQueueTest, APeerThatStopsReadingIsRefusedOnceItsSocketIsFullAndTheBoundPassed) {
  auto owner = open(64 * 1024);
  const auto chunk = MakeBytes(std::string(16 * 1024, 'x'));
  int queued = 0;
  Pushed pushed = Pushed::Queued;
  // Pushes go on until the kernel's buffers are full and the bound is passed.
  while ((pushed = owner->queue.Push(OutboundFrame{.payload = chunk})) == Pushed::Queued && queued < 100'000) {
    ++queued;
    if (queued % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pushed, Pushed::OverBound);
  EXPECT_EQ(owner->queue.Push(OutboundFrame{.payload = chunk}), Pushed::Closed);
  // Unchecked frames are refused too, but the last frame still goes out after
  // what was being written.
  EXPECT_EQ(owner->queue.Push(OutboundFrame{.payload = MakeBytes("ping")}, Bound::Unchecked), Pushed::Closed);
  EXPECT_TRUE(owner->queue.PushLast(OutboundFrame{.payload = MakeBytes("LAST")}));
  EXPECT_FALSE(owner->queue.PushLast(OutboundFrame{.payload = MakeBytes("again")}));
  std::string tail;
  std::vector<char> chunkRead(1 << 20);
  while (tail.size() < 4 || tail.substr(tail.size() - 4) != "LAST") {
    const std::size_t got = peer.read_some(asio::buffer(chunkRead));
    tail.append(chunkRead.data(), got);
    if (tail.size() > 8) tail.erase(0, tail.size() - 8);
  }
  EXPECT_EQ(tail.substr(tail.size() - 4), "LAST");
}

// A frame of pieces: its head, its payload "pusher:number:", then as pieces
// a run of 'x' of `size` bytes and the line's end.
OutboundFrame pieceLine(int pusher, int number, std::size_t size) {
  OutboundFrame frame = line(pusher, number);
  frame.payload = MakeBytes(fmt::format("{}:{}:", pusher, number));
  frame.pieces = std::make_shared<const EnclosedPieces>(
      "", std::make_shared<const BytesPieces>(MakeBytes(std::string(size, 'x'))), "\n");
  return frame;
}

// Frames of pieces go out whole, one piece per write, with frames of other
// pushers and replies before and after them, never within.
TEST_F(OutboundQueueTest, FramesOfPiecesArriveWholeAmongOtherFrames) {
  auto owner = open(std::size_t(1) << 30);
  constexpr int kPushers = 4;
  constexpr int kFrames = 300;
  auto runOf = [](int number) { return (number % 3 == 0) ? 2 * kPieceBytes + number : std::size_t(number); };
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int n = 0; n < kFrames; ++n) {
        const OutboundFrame frame = n % 2 == 0 ? pieceLine(p, n, runOf(n)) : line(p, n);
        ASSERT_EQ(owner->queue.Push(frame), Pushed::Queued);
      }
    });
  }
  asio::post(owner->socket.get_executor(), [&] {
    for (int n = 0; n < 50; ++n) {
      std::string reply = fmt::format("<{}:{}\n", kPushers, n);
      EXPECT_EQ(owner->queue.WriteOrQueue(reply), Pushed::Queued);
    }
  });
  std::map<int, int> next;
  asio::streambuf buffer;
  for (int lines = 0; lines < kPushers * kFrames + 50; ++lines) {
    const std::size_t got = asio::read_until(peer, buffer, '\n');
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + got);
    buffer.consume(got);
    ASSERT_EQ(text.front(), '<') << text.substr(0, 40);
    const auto colon = text.find(':');
    const int pusher = std::stoi(text.substr(1, colon - 1));
    const int number = std::stoi(text.substr(colon + 1));
    ASSERT_EQ(number, next[pusher]++) << "pusher " << pusher;
    if (pusher < kPushers && number % 2 == 0) {
      const std::string run = text.substr(text.find(':', colon + 1) + 1);
      ASSERT_EQ(run, std::string(runOf(number), 'x') + "\n") << pusher << ":" << number;
    }
  }
  for (auto& pusher : pushers) pusher.join();
  EXPECT_EQ(next[kPushers], 50);
}

// A peer that leaves within a frame of pieces fails the queue, which lets go
// of the frame and of what was queued behind it.
TEST_F(OutboundQueueTest, APeerThatLeavesWithinAFrameOfPiecesLetsGoOfIt) {
  auto owner = open(std::size_t(1) << 30);
  std::promise<boost::system::error_code> failed;
  owner->queue.SetFailureHandler([&](const boost::system::error_code& ec) { failed.set_value(ec); });
  OutboundFrame frame = pieceLine(0, 0, 64 * kPieceBytes);
  const std::weak_ptr<const PieceSource> pieces = frame.pieces;
  OutboundFrame after = line(0, 1);
  const std::weak_ptr<const std::string> behind = after.payload;
  ASSERT_EQ(owner->queue.Push(std::move(frame)), Pushed::Queued);
  ASSERT_EQ(owner->queue.Push(std::move(after)), Pushed::Queued);
  std::vector<char> some(3 * kPieceBytes);
  asio::read(peer, asio::buffer(some));
  peer.close();
  auto result = failed.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // The strand lets go of the frames as the failure is taken.
  std::promise<void> settled;
  asio::post(owner->socket.get_executor(), [&] { settled.set_value(); });
  settled.get_future().wait();
  EXPECT_TRUE(pieces.expired());
  EXPECT_TRUE(behind.expired());
  EXPECT_EQ(owner->queue.Push(line(0, 2)), Pushed::Closed);
}

}  // namespace
