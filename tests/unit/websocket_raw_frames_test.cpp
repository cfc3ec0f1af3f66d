// Raw frame sequences sent after a real handshake, against the exact bytes
// the gateway answers before it closes the connection.
#include "websocket_test_support.h"

#include <gtest/gtest.h>

using namespace wsgate::testing;

namespace {

// One scripted exchange: the frames a client sends after the handshake and the bytes it must get
// back. The name also becomes the test's suffix.
struct FrameCase {
  const char* name;
  std::vector<FrameSpec> sent;
  std::string answered;  // every byte up to the end of the connection
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the struct's bytes.
void PrintTo(const FrameCase& value, std::ostream* out) { *out << value.name; }

// Opcode 8 is a close frame and 1002 is the protocol error status. The reason text is compared
// too, so rewording a message in the gateway breaks these cases.
std::string protocolError(const std::string& reason) { return ServerFrame(8, CloseBody(1002, reason)); }

// Appended to cases that are otherwise valid, so that the gateway closes the connection and
// ReadToEnd can return.
const std::string kNormalClose = ClientFrame({8, CloseBody(1000)});
const std::string kNormalCloseEcho = ServerFrame(8, CloseBody(1000));

// Frame fields are given in FrameSpec order: opcode, payload, fin, reserved bits, masked, length
// form. Cases that expect a protocol error send no close frame, because the gateway must end the
// connection by itself. Accepted text gets no reply, so only pongs and the close echo show up in
// the answers. The binary ping payload passes its size explicitly, since its first byte is zero
// and would otherwise end the string.
std::vector<FrameCase> frameCases() {
  return {
      {"FragmentedTextWithInterleavedPing",
       {{1, "Hel", false}, {9, "ping-data"}, {0, "lo", true}, {8, CloseBody(1000)}},
       ServerFrame(10, "ping-data") + kNormalCloseEcho},
      {"Length126Encoding", {{1, std::string(300, 'a'), true, 0, true, 126}, {8, CloseBody(1000)}}, kNormalCloseEcho},
      {"Length127Encoding", {{1, std::string(70000, 'b'), true, 0, true, 127}, {8, CloseBody(1000)}}, kNormalCloseEcho},
      {"Length127EncodingOfShortPayload", {{1, "short", true, 0, true, 127}, {8, CloseBody(1000)}}, kNormalCloseEcho},
      {"UnmaskedFrame", {{1, "hi", true, 0, false}}, protocolError("incorrect mask flag")},
      {"ReservedBit1", {{1, "hi", true, 0x40}}, protocolError("unexpected reserved bits 0x40")},
      {"ReservedBits2And3", {{1, "hi", true, 0x30}}, protocolError("unexpected reserved bits 0x30")},
      {"UnknownOpcode", {{3, "x"}}, protocolError("unknown opcode 3")},
      {"UnknownControlOpcode", {{11, "x"}}, protocolError("unknown opcode 11")},
      {"ControlFrameOf126Bytes", {{9, std::string(126, 'p')}}, protocolError("control frame length > 125")},
      {"FragmentedControlFrame", {{9, "p", false}}, protocolError("control frame not final")},
      {"ContinuationWithNoMessage", {{0, "x"}}, protocolError("continuation after final message frame")},
      {"NewMessageInsideUnfinishedOne", {{1, "a", false}, {1, "b"}},
       protocolError("message start before final message frame")},
      {"CloseWithReservedCode1005", {{8, CloseBody(1005)}}, protocolError("invalid close code")},
      {"CloseWithCode999", {{8, CloseBody(999)}}, protocolError("invalid close code")},
      {"CloseWithNonUtf8Reason", {{8, CloseBody(1000, "\xff\xfe")}}, protocolError("invalid utf8 payload in close frame")},
      {"CloseWithOneBytePayload", {{8, std::string(1, '\x03')}}, protocolError("invalid close frame")},
      {"CloseWithNoPayload", {{8, ""}}, ServerFrame(8, "")},
      {"CloseStatusIsEchoedWithoutReason", {{8, CloseBody(4000, "bye")}}, ServerFrame(8, CloseBody(4000))},
      {"TextThatIsNotUtf8IsAccepted", {{1, "\xff\xc3(\xed\xa0\x80"}, {8, CloseBody(1000)}}, kNormalCloseEcho},
      {"EmptyTextIsAccepted", {{1, ""}, {8, CloseBody(1000)}}, kNormalCloseEcho},
      {"PingPayloadIsEchoed", {{9, std::string("\x00\x01\xff", 3)}, {8, CloseBody(1000)}},
       ServerFrame(10, std::string("\x00\x01\xff", 3)) + kNormalCloseEcho},
      {"UnsolicitedPongIsIgnored", {{10, "unasked"}, {8, CloseBody(1000)}}, kNormalCloseEcho},
      // A binary message ends the connection; the gateway's own close frame is empty.
      {"BinaryMessageEndsTheConnection", {{2, "bin"}}, ServerFrame(8, "")},
  };
}

// Adds nothing to the base class; it exists so that TEST_P has a fixture carrying the parameter.
class RawFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RawFrames, AnswerAndEnd) {
  GatewayServer gateway;
  const FrameCase& frameCase = GetParam();
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy?uuid=raw"));
  // Reading the head also removes it from the client's buffer, which leaves only frames for the
  // later comparison.
  ASSERT_EQ(client.ReadHead(), kSampleResponse);
  std::string bytes;
  for (const auto& frame : frameCase.sent) bytes += ClientFrame(frame);
  // All frames go out in one write, so the gateway has to find the frame boundaries itself; the
  // split test below covers the opposite extreme.
  client.Send(bytes);
  EXPECT_EQ(client.ReadToEnd(), frameCase.answered);
  // The client can see the end of the connection before a server thread has removed its registry
  // entry, so the count is polled rather than read once.
  EXPECT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.Number() == 0; }));
}

// Each frame in its own write, and split byte by byte, must give the same answers.
TEST(RawFramesSplit, FramesArrivingByteByByte) {
  GatewayServer gateway;
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy"));
  ASSERT_EQ(client.ReadHead(), kSampleResponse);
  // The 200-byte fragment needs the 16-bit length form, so its extended length and mask key are
  // split across writes as well. The ping sits between the two fragments and must be answered
  // before the message is complete.
  const std::string bytes = ClientFrame({1, std::string(200, 'x'), false}) + ClientFrame({9, "pp"}) +
                            ClientFrame({0, "tail"}) + kNormalClose;
  for (char byte : bytes) client.Send(std::string(1, byte));
  EXPECT_EQ(client.ReadToEnd(), ServerFrame(10, "pp") + kNormalCloseEcho);
}

// The header of a masked client frame declaring `length` bytes, none of which follow.
std::string headerOnly(std::uint8_t opcode, std::uint64_t length, bool fin = true) {
  // The 64-bit length form is used even for small values, which lets one helper declare lengths
  // from 1 up to the largest.
  std::string header;
  header += static_cast<char>((fin ? 0x80 : 0) | opcode);
  header += static_cast<char>(0x80 | 127);
  // Most significant byte first: 65537 becomes 00 00 00 00 00 01 00 01.
  for (int i = 7; i >= 0; --i) header += static_cast<char>((length >> (8 * i)) & 0xFF);
  // The mask key completes the header, so the gateway is not left waiting for more header bytes
  // before it can judge the length.
  return header + "\x12\x34\x56\x78";
}

constexpr std::size_t kBound = 64 * 1024;
// Status 1009 means the message is too big.
const std::string kTooBig = ServerFrame(8, CloseBody(1009, "read limit exceeded"));

// Sent bytes and every byte answered up to the end, with max_message_bytes at kBound.
struct BoundCase {
  const char* name;
  std::string sent;
  std::string answered;
};

void PrintTo(const BoundCase& value, std::ostream* out) { *out << value.name; }

std::vector<BoundCase> boundCases() {
  // Two halves of 32768 bytes reach the bound of 65536 exactly, which is still accepted. In
  // FragmentsPassingTheBound a third fragment declares one more byte and is refused, so the limit
  // applies to the sum of the fragments, not to each frame.
  const std::string half(kBound / 2, 'h');
  // An oversized binary message is refused with 1009, unlike the small one in frameCases, which
  // gets an empty close: the length is checked before the message type ends the connection.
  return {
      {"MessageAtTheBound", ClientFrame({1, std::string(kBound, 'a')}) + kNormalClose, kNormalCloseEcho},
      {"FragmentsAddingUpToTheBound",
       ClientFrame({1, half, false}) + ClientFrame({9, "p"}) + ClientFrame({0, half}) + kNormalClose,
       ServerFrame(10, "p") + kNormalCloseEcho},
      // Refused from the header alone: no payload byte is sent, yet the answer comes.
      {"DeclaredOneByteOverTheBound", headerOnly(1, kBound + 1), kTooBig},
      {"DeclaredLargestLength", headerOnly(1, (std::uint64_t{1} << 63) - 1), kTooBig},
      {"BinaryDeclaredOverTheBound", headerOnly(2, kBound + 1), kTooBig},
      {"FragmentsPassingTheBound", ClientFrame({1, half, false}) + ClientFrame({0, half, false}) + headerOnly(0, 1),
       kTooBig},
      {"ControlFramesDoNotCountTowardsTheBound",
       ClientFrame({1, std::string(kBound, 'c'), false}) + ClientFrame({9, "ping"}) + ClientFrame({0, ""}) +
           kNormalClose,
       ServerFrame(10, "ping") + kNormalCloseEcho},
  };
}

class MessageBound : public ::testing::TestWithParam<BoundCase> {
 protected:
  // Changes only the message limit and leaves the other settings at their defaults.
  static wsgate::proxy::Settings bound() {
    wsgate::proxy::Settings settings;
    settings.MaxMessageBytes = kBound;
    return settings;
  }
};

TEST_P(MessageBound, AnswerAndEnd) {
  // The first four arguments repeat the constructor's defaults; they are spelled out only to reach
  // the fifth.
  GatewayServer gateway({}, {"*"}, {}, 4, bound());
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy?uuid=bound"));
  ASSERT_EQ(client.ReadHead(), kSampleResponse);
  client.Send(GetParam().sent);
  EXPECT_EQ(client.ReadToEnd(), GetParam().answered);
  EXPECT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.Number() == 0; }));
}

// The name generator turns each case name into part of the test name, so names must be unique and
// made of characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Cases, MessageBound, ::testing::ValuesIn(boundCases()),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, RawFrames, ::testing::ValuesIn(frameCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
