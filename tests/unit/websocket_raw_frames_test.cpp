// Raw frame sequences sent after a real handshake, against the exact bytes
// the gateway answers before it closes the connection.
#include "websocket_test_support.h"

#include <gtest/gtest.h>

using namespace wsgate::testing;

namespace {

struct FrameCase {
  const char* name;
  std::vector<FrameSpec> sent;
  std::string answered;  // every byte up to the end of the connection
};

void PrintTo(const FrameCase& value, std::ostream* out) { *out << value.name; }

std::string protocolError(const std::string& reason) { return ServerFrame(8, CloseBody(1002, reason)); }

const std::string kNormalClose = ClientFrame({8, CloseBody(1000)});
const std::string kNormalCloseEcho = ServerFrame(8, CloseBody(1000));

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

class RawFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RawFrames, AnswerAndEnd) {
  GatewayServer gateway;
  const FrameCase& frameCase = GetParam();
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy?uuid=raw"));
  ASSERT_EQ(client.ReadHead(), kSampleResponse);
  std::string bytes;
  for (const auto& frame : frameCase.sent) bytes += ClientFrame(frame);
  client.Send(bytes);
  EXPECT_EQ(client.ReadToEnd(), frameCase.answered);
  EXPECT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.Number() == 0; }));
}

// Each frame in its own write, and split byte by byte, must give the same answers.
TEST(RawFramesSplit, FramesArrivingByteByByte) {
  GatewayServer gateway;
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy"));
  ASSERT_EQ(client.ReadHead(), kSampleResponse);
  const std::string bytes = ClientFrame({1, std::string(200, 'x'), false}) + ClientFrame({9, "pp"}) +
                            ClientFrame({0, "tail"}) + kNormalClose;
  for (char byte : bytes) client.Send(std::string(1, byte));
  EXPECT_EQ(client.ReadToEnd(), ServerFrame(10, "pp") + kNormalCloseEcho);
}

INSTANTIATE_TEST_SUITE_P(Cases, RawFrames, ::testing::ValuesIn(frameCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
