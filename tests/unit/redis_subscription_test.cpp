#include "redis/channel_writer.h"
#include "redis/connection.h"
#include "redis/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace asio = boost::asio;
namespace redis = wsgate::redis;
using wsgate::platform::MakeBytes;

namespace {

std::shared_ptr<redis::ChannelWriter> writer(asio::io_context& io, std::string host, std::string channel,
                                             redis::ConnectionId owner = 1) {
  return std::make_shared<redis::ChannelWriter>(std::move(host), owner, std::move(channel), redis::ValueList{},
                                                io.get_executor());
}

std::vector<std::string> channels(redis::RedisHandler& handler) {
  return handler.WithSubChannels([](redis::HashSubChannels& table) {
    std::vector<std::string> names;
    for (const auto& [name, writers] : table) names.push_back(name + ":" + std::to_string(writers.size()));
    std::sort(names.begin(), names.end());
    return names;
  });
}

}  // namespace

TEST(Subscriptions, ClearSubscribeRemovesByConnectionAndDropsEmptyChannels) {
  asio::io_context io;
  redis::RedisHandler handler;
  EXPECT_FALSE(handler.ClearSubscribe(1));  // no table yet
  handler.Initiation();
  EXPECT_FALSE(handler.ClearSubscribe(1));  // empty table

  // Peers of a Unix-domain socket all have the address "unknown".
  handler.AddChannelWriter(writer(io, "unknown", "news", 1));
  handler.AddChannelWriter(writer(io, "unknown", "news", 1));
  handler.AddChannelWriter(writer(io, "unknown", "news", 2));
  handler.AddChannelWriter(writer(io, "unknown", "sports", 1));
  EXPECT_EQ(channels(handler), (std::vector<std::string>{"news:3", "sports:1"}));

  EXPECT_TRUE(handler.ClearSubscribe(1));
  EXPECT_EQ(channels(handler), (std::vector<std::string>{"news:1"}));
  EXPECT_TRUE(handler.ClearSubscribe(2));
  EXPECT_TRUE(channels(handler).empty());
}

TEST(Subscriptions, HandOffSucceedsOnlyWhileTheLoopWaits) {
  asio::io_context io;
  auto w = writer(io, "a:1", "news");
  EXPECT_EQ(w->PublishMessage(MakeBytes("x")), "send on closed channel client a:1");

  // A receiver parked on the inbox takes the message.
  std::string received;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto got = co_await w->ReplyChannel->receive(redis::Inbox::Clock::time_point::max());
    if (got.status == wsgate::platform::HandoffStatus::Value) received = *got.value.message;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(w->PublishMessage(MakeBytes("hello")));
  // The inbox's deadline timer stays armed after the receive: run until delivered.
  while (received.empty() && io.run_one()) {
  }
  EXPECT_EQ(received, "hello");

  w->ReplyChannel->close();
  EXPECT_TRUE(w->PublishMessage(MakeBytes("late")));
}

TEST(Subscriptions, EndSignalClosesWatchedInboxesEvenWhenWatchedLate) {
  asio::io_context io;
  auto early = std::make_shared<redis::Inbox>(io.get_executor());
  auto late = std::make_shared<redis::Inbox>(io.get_executor());
  redis::EndSignal signal;
  signal.Watch(early);
  EXPECT_FALSE(early->closed());
  signal.Close();
  EXPECT_TRUE(signal.Closed());
  EXPECT_TRUE(early->closed());
  signal.Watch(late);
  EXPECT_TRUE(late->closed());
}

TEST(Subscriptions, MessageFrameEncodesEachProtocolOnceWhenAsked) {
  const std::string channel = "news";
  redis::MessageFrame frame(channel, MakeBytes("hi"));
  const wsgate::platform::Bytes* resp3 = frame.Encoded(redis::Protocol::Resp3);
  ASSERT_NE(resp3, nullptr);
  EXPECT_EQ(**resp3, ">3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$2\r\nhi\r\n");
  const wsgate::platform::Bytes* resp2 = frame.Encoded(redis::Protocol::Resp2);
  ASSERT_NE(resp2, nullptr);
  EXPECT_EQ(**resp2, "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$2\r\nhi\r\n");
  // Every writer of the publish shares the one encoding of its protocol.
  EXPECT_EQ(frame.Encoded(redis::Protocol::Resp3)->get(), resp3->get());
  EXPECT_EQ(frame.Encoded(redis::Protocol::Resp2)->get(), resp2->get());
  EXPECT_EQ(frame.LogText(), "[message news hi]");
}

TEST(Subscriptions, RemoveChannelWritersTakesOutExactlyThoseWriters) {
  asio::io_context io;
  redis::RedisHandler handler;
  handler.Initiation();
  // Two writers of one connection on one channel, as SUBSCRIBE d d makes.
  auto first = writer(io, "a:1", "news", 1);
  auto second = writer(io, "a:1", "news", 1);
  auto other = writer(io, "b:2", "news", 2);
  auto sports = writer(io, "a:1", "sports", 1);
  for (const auto& w : {first, second, other, sports}) handler.AddChannelWriter(w);

  handler.RemoveChannelWriters({first, second});
  EXPECT_EQ(channels(handler), (std::vector<std::string>{"news:1", "sports:1"}));
  handler.RemoveChannelWriters({sports, first});  // one already gone
  EXPECT_EQ(channels(handler), (std::vector<std::string>{"news:1"}));
  EXPECT_EQ(handler.PublishToChannel("news", MakeBytes("x")), 0);  // `other` has no running loop
}

TEST(Subscriptions, SubscribeConfirmsWithOneFirstAndThenWithTheChannelCount) {
  asio::io_context io;
  redis::RedisHandler handler;
  handler.Initiation();
  redis::Client client{std::make_shared<redis::Connection>(redis::Connection::Socket(io)), 0, {}, "a:1"};
  auto confirmations = [&](std::vector<std::string> names) {
    std::vector<wsgate::platform::Bytes> channels;
    for (auto& name : names) channels.push_back(MakeBytes(std::move(name)));
    std::string bytes;
    redis::StringSink sink(bytes);
    handler.SubscribeChannels(client, channels)->WriteTo(sink);
    return bytes;
  };
  auto frame = [](std::string channel, int count) {
    return "*3\r\n$9\r\nsubscribe\r\n$" + std::to_string(channel.size()) + "\r\n" + channel + "\r\n:" +
           std::to_string(count) + "\r\n";
  };
  EXPECT_EQ(confirmations({"a", "b", "a"}), frame("a", 1) + frame("b", 1) + frame("a", 1));
  EXPECT_EQ(confirmations({"c", "a"}), frame("c", 3) + frame("a", 3));
  EXPECT_EQ(client.Subscribed.ChannelNames(), (std::vector<std::string>{"a", "b", "c"}));
  client.Subscribed.Remove("a", handler);
  EXPECT_EQ(client.Subscribed.ChannelNames(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(channels(handler), (std::vector<std::string>{"b:1", "c:1"}));
}
