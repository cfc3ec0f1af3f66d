#include "redis/channel_writer.h"
#include "platform/log_text.h"
#include "platform/piece_source.h"
#include "redis/connection.h"
#include "redis/handler.h"
#include "redis/subscription_table.h"
#include "redis/subscriptions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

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

// Every byte a frame puts on the wire, its pieces made in turn.
std::string wireBytes(const wsgate::platform::OutboundFrame& frame) {
  std::string out(frame.head.data(), frame.headSize);
  if (frame.payload) out += *frame.payload;
  if (frame.pieces) wsgate::platform::AppendPieces(*frame.pieces, out);
  return out;
}

TEST(Subscriptions, MessageFrameEncodesEachProtocolOnceWhenAsked) {
  const std::string channel = "news";
  redis::MessageFrame frame(channel, redis::MadeMessage(MakeBytes("hi")));
  const wsgate::platform::OutboundFrame* resp3 = frame.Encoded(redis::Protocol::Resp3);
  ASSERT_NE(resp3, nullptr);
  EXPECT_EQ(wireBytes(*resp3), ">3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$2\r\nhi\r\n");
  const wsgate::platform::OutboundFrame* resp2 = frame.Encoded(redis::Protocol::Resp2);
  ASSERT_NE(resp2, nullptr);
  EXPECT_EQ(wireBytes(*resp2), "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$2\r\nhi\r\n");
  // Every writer of the publish shares the one encoding of its protocol.
  EXPECT_EQ(frame.Encoded(redis::Protocol::Resp3)->payload.get(), resp3->payload.get());
  EXPECT_EQ(frame.Encoded(redis::Protocol::Resp2)->payload.get(), resp2->payload.get());
  EXPECT_EQ(frame.LogText(), "[message news hi]");
}

// Whatever its length does to the frame's head, and whether it goes whole or
// in pieces, the frame is the one any multi-bulk reply of the same values is.
// A message past one piece is shared by the frames, not copied into them.
TEST(Subscriptions, MessageFrameEncodesAsAnyMultiBulkReply) {
  struct Case {
    std::string channel;
    std::string message;
  };
  const Case cases[] = {
      {"*", "x"},
      {"*", std::string(9, '\x01')},
      {"*", std::string(10, '\x01')},
      {"a channel", std::string(123456, 'm')},
      {"*", std::string(wsgate::platform::kPieceBytes, '\x01')},
      {"*", std::string(wsgate::platform::kPieceBytes + 1, '\x01')},
      {"", "to no name"},
      {"\r\n", "\r\n$3\r\n"},
  };
  for (const Case& c : cases) {
    redis::MessageFrame frame(c.channel, redis::MadeMessage(MakeBytes(c.message)));
    ASSERT_FALSE(frame.Empty());
    // As the frame encodes the same values as any multi-bulk reply.
    const redis::ValueList values{std::string("message"), c.channel, MakeBytes(c.message)};
    for (const redis::Protocol protocol : {redis::Protocol::Resp2, redis::Protocol::Resp3}) {
      std::string expected;
      redis::StringSink sink(expected, protocol);
      redis::writeMultiBytes(&values, sink, redis::Aggregate::Push);
      const wsgate::platform::OutboundFrame* encoded = frame.Encoded(protocol);
      ASSERT_NE(encoded, nullptr) << c.channel;
      EXPECT_EQ(wireBytes(*encoded), expected) << c.channel << " " << c.message.size();
      EXPECT_EQ(encoded->size(), expected.size());
      const bool inPieces = c.message.size() > wsgate::platform::kPieceBytes;
      EXPECT_EQ(encoded->payload == nullptr, inPieces) << c.message.size();
      EXPECT_EQ(encoded->pieces != nullptr, inPieces) << c.message.size();
    }
  }
}

TEST(Subscriptions, AMessageSourceThatMakesNothingMakesNoFrame) {
  const std::string channel = "*";
  const redis::MessageSource makers[] = {
      [] { return wsgate::platform::SharedPieces(); },
      redis::MadeMessage(MakeBytes("")),
  };
  for (const redis::MessageSource& make : makers) {
    redis::MessageFrame frame(channel, make);
    EXPECT_TRUE(frame.Empty());
    EXPECT_EQ(frame.Encoded(redis::Protocol::Resp2), nullptr);
    EXPECT_EQ(frame.Encoded(redis::Protocol::Resp3), nullptr);
  }
}

// The log shows a message in pieces as it shows the same message whole.
TEST(Subscriptions, MessageFrameLogTextOfPiecesIsTheWholeMessages) {
  const std::string channel = "*";
  for (const std::size_t size : {std::size_t{10}, wsgate::platform::kLogTextBeginning - 1,
                                 wsgate::platform::kLogTextBeginning, wsgate::platform::kPieceBytes * 3 + 7}) {
    std::string message(size, '\x01');
    for (std::size_t i = 0; i < size; i += 7) message[i] = static_cast<char>('a' + i % 26);
    redis::MessageFrame frame(channel, redis::MadeMessage(MakeBytes(message)));
    const std::string expected =
        redis::ListText({std::string("message"), channel,
                         redis::OtherValue{{}, fmt::format("{}", wsgate::platform::LogText(message))}});
    EXPECT_EQ(frame.LogText(), expected) << size;
  }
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
