// A client's life seen from a real WebSocket peer (Beast's client, or raw
// bytes where exact frames matter): pings, pongs, pushes, closing and removal.
#include "websocket_test_support.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace wsgate::testing;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using wsgate::platform::MakeBytes;

namespace {

class Peer {
 public:
  Peer(unsigned short port, const std::string& target, int receiveBuffer = 0) : ws_(io_) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.handshake("localhost", target);
    ws_.read_message_max(0);
  }

  std::string LocalAddress() const {
    auto endpoint = ws_.next_layer().local_endpoint();
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }

  // The next message, or the error that ended the connection.
  std::string Read(beast::error_code& ec) {
    beast::flat_buffer buffer;
    ws_.read(buffer, ec);
    return beast::buffers_to_string(buffer.data());
  }

  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

bool pushWhenIdle(GatewayServer& gateway, const std::string& uuid, const wsgate::platform::Bytes& message) {
  return GatewayServer::Eventually([&] { return !gateway.registry.PushMessage(uuid, message); });
}

TEST(ClientBehaviour, PingIsAnsweredWithItsPayloadAndCloseStatusIsEchoed) {
  GatewayServer gateway;
  Peer peer(gateway.port(), "/proxy?uuid=pinger");
  std::vector<std::string> pongs;
  peer.ws().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  peer.ws().ping("payload\x01");
  // Reads see the pong; pushes give them something to return with.
  for (int i = 0; i < 100 && pongs.empty(); ++i) {
    ASSERT_TRUE(pushWhenIdle(gateway, "pinger", MakeBytes("tick")));
    beast::error_code ec;
    EXPECT_EQ(peer.Read(ec), "tick");
  }
  EXPECT_EQ(pongs, std::vector<std::string>{"payload\x01"});
  peer.ws().close(websocket::close_code::normal);  // reads until the echoed close
  EXPECT_EQ(peer.ws().reason().code, websocket::close_code::normal);
  EXPECT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.Number() == 0; }));
}

TEST(ClientBehaviour, BinaryMessageEndsTheConnection) {
  GatewayServer gateway;
  Peer peer(gateway.port(), "/proxy?uuid=binary");
  peer.ws().binary(true);
  peer.ws().write(asio::buffer(std::string("\x01\x02")));
  beast::error_code ec;
  peer.Read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(peer.ws().reason().code, websocket::close_code::none);  // an empty close frame
  EXPECT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.Number() == 0; }));
}

TEST(ClientBehaviour, ReconnectWithTheSameUuidEndsTheOldClientFirst) {
  GatewayServer gateway;
  Peer first(gateway.port(), "/proxy?uuid=same");
  ASSERT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.GetClient("same") != nullptr; }));
  Peer second(gateway.port(), "/proxy?uuid=same");
  beast::error_code ec;
  first.Read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  ASSERT_TRUE(GatewayServer::Eventually([&] {
    auto client = gateway.registry.GetClient("same");
    return client && client->RemoteAddress() == second.LocalAddress();
  }));
  EXPECT_EQ(gateway.registry.Number(), 1);
  ASSERT_TRUE(pushWhenIdle(gateway, "same", MakeBytes("to the second")));
  EXPECT_EQ(second.Read(ec), "to the second");
  EXPECT_FALSE(ec);
}

TEST(ClientBehaviour, PushesQueueBehindALargeWriteAndArriveInOrder) {
  GatewayServer gateway;
  Peer peer(gateway.port(), "/proxy?uuid=slow", 4096);
  // Far more than the socket buffers and the queue's bound hold while the
  // peer does not read: one message larger than the bound still goes.
  auto big = MakeBytes(std::string(32 << 20, 'x'));
  ASSERT_TRUE(pushWhenIdle(gateway, "slow", big));
  EXPECT_FALSE(gateway.registry.PushMessage("slow", MakeBytes("meanwhile")));
  EXPECT_FALSE(gateway.registry.PushMessage("slow", MakeBytes("after")));

  beast::error_code ec;
  EXPECT_EQ(peer.Read(ec).size(), big->size());
  EXPECT_EQ(peer.Read(ec), "meanwhile");
  EXPECT_EQ(peer.Read(ec), "after");
}

TEST(ClientBehaviour, PushesAmongFrequentPingsAllArriveInOrder) {
  wsgate::proxy::ClientSettings settings;
  settings.pingPeriod = 1ms;  // a ping is being queued or written whenever a push comes
  GatewayServer gateway(settings);
  Peer peer(gateway.port(), "/proxy?uuid=busy");
  ASSERT_TRUE(pushWhenIdle(gateway, "busy", MakeBytes("0")));
  constexpr int kPushes = 2000;
  for (int i = 1; i < kPushes; ++i) ASSERT_FALSE(gateway.registry.PushMessage("busy", MakeBytes(std::to_string(i))));
  beast::error_code ec;
  for (int i = 0; i < kPushes; ++i) ASSERT_EQ(peer.Read(ec), std::to_string(i)) << ec.message();
}

// Enough clients for the broadcast to be split over several tasks.
TEST(ClientBehaviour, BroadcastReachesEveryClientOnce) {
  GatewayServer gateway;
  constexpr int kClients = 300;  // two tasks, within the usual limit of 1024 open files
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kClients; ++i) peers.push_back(std::make_unique<Peer>(gateway.port(), fmt::format("/proxy?uuid=b{}", i)));
  beast::error_code ec;
  // A push that got through shows each outbound pump is up and waiting.
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(pushWhenIdle(gateway, fmt::format("b{}", i), MakeBytes("ready")));
    ASSERT_EQ(peers[i]->Read(ec), "ready");
  }
  gateway.Await([&]() -> asio::awaitable<void> { co_await gateway.registry.BroadcastMessage(MakeBytes("to all")); });
  gateway.Await([&]() -> asio::awaitable<void> { co_await gateway.registry.BroadcastMessage(MakeBytes("again")); });
  for (auto& peer : peers) {
    EXPECT_EQ(peer->Read(ec), "to all");
    EXPECT_EQ(peer->Read(ec), "again");
  }
}

TEST(ClientBehaviour, PushToUnknownUuidIsNotFound) {
  GatewayServer gateway;
  EXPECT_EQ(gateway.registry.PushMessage("nobody", MakeBytes("x")), std::optional<std::string>("not found client nobody"));
  gateway.Await([&]() -> asio::awaitable<void> { co_await gateway.registry.BroadcastMessage(MakeBytes("to nobody")); });
  EXPECT_EQ(gateway.registry.Number(), 0);
}

TEST(ClientBehaviour, CloseReturnsAfterTheRemovalBeganAndASecondCloseChangesNothing) {
  GatewayServer gateway;
  Peer peer(gateway.port(), "/proxy?uuid=closed");
  ASSERT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.GetClient("closed") != nullptr; }));
  auto client = gateway.registry.GetClient("closed");
  gateway.Await([&]() -> asio::awaitable<void> { co_await client->Close(); });
  EXPECT_EQ(gateway.registry.GetClient("closed"), nullptr);
  EXPECT_EQ(gateway.registry.Number(), 0);
  gateway.Await([&]() -> asio::awaitable<void> { co_await client->Close(); });
  EXPECT_EQ(gateway.registry.Number(), 0);
  EXPECT_TRUE(client->PushMessage(MakeBytes("late")));
  beast::error_code ec;
  peer.Read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(peer.ws().reason().code, websocket::close_code::none);
}

TEST(ClientBehaviour, RemoveAllReturnsOnceEveryClientIsRemoved) {
  GatewayServer gateway;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<Peer>(gateway.port(), fmt::format("/proxy?uuid=all{}", i)));
  ASSERT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.Number() == 8; }));
  gateway.Await([&]() -> asio::awaitable<void> { co_await gateway.registry.RemoveAll(); });
  EXPECT_EQ(gateway.registry.Number(), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(gateway.registry.GetClient(fmt::format("all{}", i)), nullptr);
  for (auto& peer : peers) {
    beast::error_code ec;
    peer->Read(ec);
    EXPECT_EQ(ec, websocket::error::closed);
  }
  gateway.Await([&]() -> asio::awaitable<void> { co_await gateway.registry.RemoveAll(); });  // none left
}

TEST(ClientBehaviour, PingsCarryPingAndAreSentEachPeriod) {
  wsgate::proxy::ClientSettings settings;
  settings.pingPeriod = 10ms;
  GatewayServer gateway(settings);
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy?uuid=pinged"));
  ASSERT_EQ(client.ReadHead(), kSampleResponse);
  EXPECT_EQ(client.ReadExactly(6), ServerFrame(9, "PING"));
  EXPECT_EQ(client.ReadExactly(6), ServerFrame(9, "PING"));
}

TEST(ClientBehaviour, NoPongWithinTheDeadlineAfterAPongEndsTheConnection) {
  wsgate::proxy::ClientSettings settings;
  settings.pingPeriod = 1h;
  settings.pongWait = 50ms;
  GatewayServer gateway(settings);
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy?uuid=silent"));
  ASSERT_EQ(client.ReadHead(), kSampleResponse);
  client.Send(ClientFrame({10, "first pong"}));
  // The read deadline passes; the gateway ends the client with its empty close frame.
  EXPECT_EQ(client.ReadToEnd(), ServerFrame(8, ""));
  EXPECT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.Number() == 0; }));
}

}  // namespace
