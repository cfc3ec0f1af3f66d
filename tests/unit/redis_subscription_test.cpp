#include "redis/channel_writer.h"
#include "redis/connection.h"
#include "redis/handler.h"
#include "redis/subscription_table.h"
#include "redis/subscriptions.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

namespace asio = boost::asio;
namespace redis = wsgate::redis;
using wsgate::platform::MakeBytes;

namespace {

// Far more than the messages of one test, unless a test sets its own bound.
constexpr std::size_t kQueueBytes = 1u << 20;

std::shared_ptr<redis::ChannelWriter> writer(asio::io_context& io, std::string host, std::string channel,
                                             redis::ConnectionId owner = 1) {
  return std::make_shared<redis::ChannelWriter>(std::move(host), owner, std::move(channel),
                                                redis::Connection::Make(redis::Connection::Socket(io), kQueueBytes));
}

// "name:writers" of each channel the tests use that has writers, in name
// order; the table must hold no other channel.
std::vector<std::string> channels(const redis::SubscriptionTable& table) {
  std::vector<std::string> names;
  for (const char* name : {"a", "b", "c", "news", "sports"}) {
    const std::size_t writers = table.Writers(name).writers.size();
    if (writers > 0) names.push_back(name + (":" + std::to_string(writers)));
  }
  EXPECT_EQ(table.Count().channels, names.size());
  return names;
}

}  // namespace

TEST(Subscriptions, LeavingTheTableTakesOutOneConnectionsWritersAndDropsEmptyChannels) {
  asio::io_context io;
  redis::SubscriptionTable table;  // ready as built
  EXPECT_EQ(table.Count().subscribers, 0u);

  // Peers of a Unix-domain socket all have the address "unknown".
  redis::Subscriptions first;
  redis::Subscriptions second;
  auto subscribe = [&](redis::Subscriptions& subscriptions, redis::ConnectionId owner, const char* channel) {
    auto w = writer(io, "unknown", channel, owner);
    table.Add(w);
    subscriptions.Add(w);
  };
  subscribe(first, 1, "news");
  subscribe(second, 2, "news");
  subscribe(first, 1, "sports");
  EXPECT_EQ(channels(table), (std::vector<std::string>{"news:2", "sports:1"}));
  EXPECT_EQ(table.Count().subscribers, 2u);
  EXPECT_EQ(table.Writers("sports").channelCount, 2u);
  EXPECT_TRUE(table.Writers("nobody").writers.empty());

  first.LeaveTable(table);
  EXPECT_EQ(channels(table), (std::vector<std::string>{"news:1"}));
  first.LeaveTable(table);  // already gone
  second.LeaveTable(table);
  EXPECT_TRUE(channels(table).empty());
  EXPECT_EQ(table.Count().subscribers, 0u);
}

TEST(Subscriptions, PublishQueuesOnTheConnectionUntilTheWriterEnds) {
  asio::io_context io;
  asio::local::stream_protocol::socket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  auto conn = redis::Connection::Make(
      redis::Connection::Socket(io, asio::generic::stream_protocol(AF_UNIX, 0), ours.release()), kQueueBytes);
  auto w = std::make_shared<redis::ChannelWriter>("a:1", conn->Id(), "news", conn);

  // Queued at once, whether or not anything reads: the strand writes them in order.
  EXPECT_FALSE(w->PublishMessage(MakeBytes("hello")));
  EXPECT_FALSE(w->PublishMessage(MakeBytes("again")));
  io.poll();
  const std::string expected = "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$5\r\nhello\r\n"
                               "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$5\r\nagain\r\n";
  std::string received(expected.size(), '\0');
  asio::read(peer, asio::buffer(received));
  EXPECT_EQ(received, expected);

  w->End();
  EXPECT_EQ(w->PublishMessage(MakeBytes("late")), "send on closed channel client a:1");
}

TEST(Subscriptions, SubscriberPastItsBoundIsRefusedAndClosed) {
  asio::io_context io;
  asio::local::stream_protocol::socket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  // The peer never reads: what the kernel does not take stays queued.
  auto conn = redis::Connection::Make(
      redis::Connection::Socket(io, asio::generic::stream_protocol(AF_UNIX, 0), ours.release()), 64 * 1024);
  auto w = std::make_shared<redis::ChannelWriter>("a:1", conn->Id(), "news", conn);
  const auto chunk = MakeBytes(std::string(16 * 1024, 'x'));
  int queued = 0;
  while (!w->PublishMessage(chunk) && queued < 10'000) {
    ++queued;
    io.restart();
    io.poll();
  }
  EXPECT_LT(queued, 10'000);
  EXPECT_EQ(w->PublishMessage(chunk), "send on closed channel client a:1");
  io.restart();
  io.poll();
  // Closed for it: the peer's read ends once it has drained what came.
  boost::system::error_code ec;
  std::string sink(1 << 20, '\0');
  while (!ec) peer.read_some(asio::buffer(sink), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// A MessageWriter for a message already made.
redis::MessageWriter writing(std::string message) {
  return [message = std::move(message)](std::string& out, std::size_t trailer) {
    redis::AppendMessage(out, message, trailer);
  };
}

TEST(Subscriptions, MessageFrameEncodesEachProtocolOnceWhenAsked) {
  const std::string channel = "news";
  redis::MessageFrame frame(channel, writing("hi"));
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

// The message is written into its RESP2 frame, whatever its length does to
// the frame's head, and the frame is the only copy: the message is a view of it.
TEST(Subscriptions, MessageFrameWritesTheMessageIntoItsFrame) {
  struct Case {
    std::string channel;
    std::string message;
  };
  const Case cases[] = {
      {"*", "x"},
      {"*", std::string(9, '\x01')},
      {"*", std::string(10, '\x01')},
      {"a channel", std::string(123456, 'm')},
      {"", "to no name"},
      {"\r\n", "\r\n$3\r\n"},
  };
  for (const Case& c : cases) {
    redis::MessageFrame frame(c.channel, writing(c.message));
    const wsgate::platform::Bytes* resp2 = frame.Encoded(redis::Protocol::Resp2);
    ASSERT_NE(resp2, nullptr) << c.channel;
    // As the frame encodes the same values as any multi-bulk reply.
    const redis::ValueList values{std::string("message"), c.channel, MakeBytes(c.message)};
    for (const redis::Protocol protocol : {redis::Protocol::Resp2, redis::Protocol::Resp3}) {
      std::string expected;
      redis::StringSink sink(expected, protocol);
      redis::writeMultiBytes(&values, sink, redis::Aggregate::Push);
      EXPECT_EQ(**frame.Encoded(protocol), expected) << c.channel << " " << c.message.size();
    }
    EXPECT_EQ(frame.Message(), c.message);
    const char* begin = (*resp2)->data();
    EXPECT_TRUE(frame.Message().data() > begin && frame.Message().data() < begin + (*resp2)->size());
  }
}

TEST(Subscriptions, AMessageWriterThatWritesNothingMakesNoFrame) {
  const std::string channel = "*";
  redis::MessageFrame frame(channel, [](std::string&, std::size_t) {});
  EXPECT_TRUE(frame.Message().empty());
  EXPECT_EQ(frame.Encoded(redis::Protocol::Resp2), nullptr);
  EXPECT_EQ(frame.Encoded(redis::Protocol::Resp3), nullptr);
}

TEST(Subscriptions, RemoveChannelWritersTakesOutExactlyThoseWriters) {
  asio::io_context io;
  redis::RedisHandler handler;
  redis::SubscriptionTable& table = handler.Channels();
  // Two writers on one channel beside one of another connection: the table takes out exactly those named.
  auto first = writer(io, "a:1", "news", 1);
  auto second = writer(io, "a:1", "news", 1);
  auto otherConnection = redis::Connection::Make(redis::Connection::Socket(io), kQueueBytes);
  auto other = std::make_shared<redis::ChannelWriter>("b:2", 2, "news", otherConnection);
  auto sports = writer(io, "a:1", "sports", 1);
  for (const auto& w : {first, second, other, sports}) table.Add(w);

  table.Remove({first, second});
  EXPECT_EQ(channels(table), (std::vector<std::string>{"news:1", "sports:1"}));
  table.Remove({sports, first});  // one already gone
  EXPECT_EQ(channels(table), (std::vector<std::string>{"news:1"}));
  EXPECT_EQ(handler.PublishToChannel("news", MakeBytes("x")), 1);  // `other`
}

TEST(Subscriptions, SubscribeConfirmsEachChannelWithTheConnectionsChannelCount) {
  asio::io_context io;
  redis::RedisHandler handler;
  redis::Client client{redis::Connection::Make(redis::Connection::Socket(io), kQueueBytes), 0, {}, "a:1"};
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
  // As redis-server counts: a channel given twice counts once.
  EXPECT_EQ(confirmations({"a", "b", "a"}), frame("a", 1) + frame("b", 2) + frame("a", 2));
  EXPECT_EQ(confirmations({"c", "a"}), frame("c", 3) + frame("a", 3));
  EXPECT_EQ(client.Subscribed.ChannelNames(), (std::vector<std::string>{"a", "b", "c"}));
  // However often a channel is asked for, it is one subscription.
  EXPECT_EQ(channels(handler.Channels()), (std::vector<std::string>{"a:1", "b:1", "c:1"}));
  client.Subscribed.Remove("a", handler.Channels());
  EXPECT_EQ(client.Subscribed.ChannelNames(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(channels(handler.Channels()), (std::vector<std::string>{"b:1", "c:1"}));
}
