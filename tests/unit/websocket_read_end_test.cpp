// How a connection's reading ends, as a type, for what a real peer sends or
// does, and the log text each end carries.
#include "platform/websocket/connection.h"
#include "websocket_test_support.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace wsgate::platform::websocket {
namespace {

using namespace wsgate::testing;
using Clock = Connection::Clock;

// What the server side does while its read waits.
enum class ServerAct { Nothing, Deadline, Cancel };
// What the peer does after its bytes.
enum class PeerAct { StaysOpen, Closes, Resets };

struct ReadEndCase {
  const char* name;
  std::string sent;
  PeerAct peer;
  ServerAct server;
  ReadEnd end;
  std::uint16_t closeCode;
  std::string text;  // the whole log text
};

void PrintTo(const ReadEndCase& value, std::ostream* out) { *out << value.name; }

// The server's end of a loopback connection, its peer, and the first failure of its reads.
ReadFailure ReadUntilFailure(const ReadEndCase& c) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  auto conn = Connection::Make(Stream(acceptor.accept()), "local", "remote", {.maxMessageBytes = 16});
  asio::write(peer, asio::buffer(c.sent));
  if (c.peer == PeerAct::Resets) peer.set_option(asio::socket_base::linger(true, 0));
  if (c.peer != PeerAct::StaysOpen) peer.close();

  std::optional<ReadFailure> failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          ReadResult read = co_await conn->ReadMessage();
          if (read.failure) {
            failure = std::move(read.failure);
            co_return;
          }
        }
      },
      asio::detached);
  asio::steady_timer act(io, 50ms);
  act.async_wait([&](boost::system::error_code) {
    if (c.server == ServerAct::Deadline) conn->SetReadDeadline(Clock::now());
    if (c.server == ServerAct::Cancel) conn->CancelRead();
  });
  io.run_for(5s);
  EXPECT_TRUE(failure) << "the read did not end";
  return failure.value_or(ReadFailure{});
}

std::vector<ReadEndCase> readEndCases() {
  return {
      {"CloseFrameWithStatus", ClientFrame({8, CloseBody(1000, "bye")}), PeerAct::StaysOpen, ServerAct::Nothing,
       ReadEnd::ClosedByPeer, 1000, "websocket: close 1000 (normal): bye"},
      {"CloseFrameWithoutStatus", ClientFrame({8, ""}), PeerAct::StaysOpen, ServerAct::Nothing, ReadEnd::ClosedByPeer,
       kCloseNoStatus, "websocket: close 1005 (no status)"},
      {"CloseAfterAMessage", ClientFrame({1, "hi"}) + ClientFrame({8, CloseBody(4000)}), PeerAct::StaysOpen,
       ServerAct::Nothing, ReadEnd::ClosedByPeer, 4000, "websocket: close 4000"},
      {"SocketEnded", ClientFrame({1, "hi"}), PeerAct::Closes, ServerAct::Nothing, ReadEnd::ClosedByPeer,
       kCloseAbnormal, "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"UnmaskedFrame", ClientFrame({1, "hi", true, 0, false}), PeerAct::StaysOpen, ServerAct::Nothing,
       ReadEnd::ProtocolError, kCloseProtocolError, "websocket: incorrect mask flag"},
      {"InvalidCloseCode", ClientFrame({8, CloseBody(999)}), PeerAct::StaysOpen, ServerAct::Nothing,
       ReadEnd::ProtocolError, kCloseProtocolError, "websocket: invalid close code"},
      {"MessageOverTheBound", ClientFrame({1, std::string(17, 'x')}), PeerAct::StaysOpen, ServerAct::Nothing,
       ReadEnd::TooLarge, kCloseMessageTooBig, "websocket: read limit exceeded"},
      {"ResetByPeer", "", PeerAct::Resets, ServerAct::Nothing, ReadEnd::IoError, 0,
       "read tcp local->remote: Connection reset by peer"},
      {"DeadlinePassed", "", PeerAct::StaysOpen, ServerAct::Deadline, ReadEnd::TimedOut, 0,
       "read tcp local->remote: i/o timeout"},
      // The server's cancel keeps the log text of a time-out.
      {"CancelledByTheServer", "", PeerAct::StaysOpen, ServerAct::Cancel, ReadEnd::Cancelled, 0,
       "read tcp local->remote: i/o timeout"},
      {"CancelledWithinABurst", ClientFrame({1, "a", false}), PeerAct::StaysOpen, ServerAct::Cancel,
       ReadEnd::Cancelled, 0, "read tcp local->remote: i/o timeout"},
  };
}

class ReadEnds : public ::testing::TestWithParam<ReadEndCase> {};

TEST_P(ReadEnds, TypedEndAndItsText) {
  const ReadEndCase& c = GetParam();
  const ReadFailure failure = ReadUntilFailure(c);
  EXPECT_EQ(failure.end, c.end);
  EXPECT_EQ(failure.closeCode, c.closeCode);
  EXPECT_EQ(failure.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadEnds, ::testing::ValuesIn(readEndCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wsgate::platform::websocket
