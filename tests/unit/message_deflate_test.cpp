// Whole-message deflate and inflate, and the frame decoder's handling of
// deflated (RSV1) messages.
#include "platform/websocket/frame.h"
#include "platform/websocket/message_deflate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace wsgate::platform::websocket;

std::string jsonLike(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += "{\"user\":" + std::to_string(i) + ",\"event\":\"update\"},";
  text.resize(size);
  return text;
}

std::string randomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(MessageDeflate, EveryWindowInflatesBackToTheMessage) {
  for (const std::string& message : {std::string(), std::string("a"), jsonLike(1024), jsonLike(300'000),
                                     randomBytes(70'000)}) {
    for (int bits = 8; bits <= 15; ++bits) {
      const std::string deflated = DeflateMessage(message, bits);
      EXPECT_FALSE(deflated.ends_with(std::string("\x00\x00\xff\xff", 4))) << bits;
      std::string inflated;
      ASSERT_EQ(InflateMessage(deflated, message.size(), inflated), Inflated::Whole) << bits;
      EXPECT_EQ(inflated, message) << bits;
    }
  }
  EXPECT_LT(DeflateMessage(jsonLike(1024), 10).size(), 1024u / 3);
}

TEST(MessageDeflate, InflateStopsAtTheBound) {
  const std::string bomb = DeflateMessage(std::string(64u << 20, '\0'), 15);
  ASSERT_LT(bomb.size(), 128u * 1024);
  std::string inflated;
  EXPECT_EQ(InflateMessage(bomb, 1u << 20, inflated), Inflated::TooBig);
  // Exactly at the bound is still whole.
  const std::string message = jsonLike(5000);
  EXPECT_EQ(InflateMessage(DeflateMessage(message, 10), 5000, inflated), Inflated::Whole);
  EXPECT_EQ(InflateMessage(DeflateMessage(message, 10), 4999, inflated), Inflated::TooBig);
}

TEST(MessageDeflate, InflateCapacityStaysWithinTheBoundAndAStep) {
  // The inflater's output grows 16 KiB at a time.
  constexpr std::size_t kStep = 16 * 1024;
  const std::string zeros = DeflateMessage(std::string(8u << 20, '\0'), 15);
  const std::string json = jsonLike(700'000);
  const std::string deflatedJson = DeflateMessage(json, 15);
  struct Case {
    std::string_view payload;
    std::size_t bound;
    Inflated outcome;
  };
  // Bounds just past a power of two, where doubling the buffer would overshoot most.
  const Case cases[] = {
      {zeros, 1u << 20, Inflated::TooBig},        {zeros, (1u << 20) + 1, Inflated::TooBig},
      {zeros, (4u << 20) + 100, Inflated::TooBig}, {zeros, 100, Inflated::TooBig},
      {deflatedJson, json.size(), Inflated::Whole}, {deflatedJson, (1u << 20) + 1, Inflated::Whole},
  };
  for (const Case& c : cases) {
    std::string inflated;
    EXPECT_EQ(InflateMessage(c.payload, c.bound, inflated), c.outcome) << c.bound;
    EXPECT_LE(inflated.capacity(), c.bound + kStep) << c.bound;
    if (c.outcome == Inflated::Whole) EXPECT_EQ(inflated, json) << c.bound;
  }
}

TEST(MessageDeflate, NotADeflateStreamIsCorrupt) {
  std::string inflated;
  // 0xff: a block type that does not exist.
  EXPECT_EQ(InflateMessage("\xff\xff\xff", 1000, inflated), Inflated::Corrupt);
  // A distance back past the start: what a peer that kept its context would send.
  // "hello world hello" deflated a second time by a stream that kept its context.
  EXPECT_EQ(InflateMessage(std::string("\xca\x40\x17\x00\x00", 5), 1000, inflated), Inflated::Corrupt);
}

TEST(OutgoingMessage, DeflatesOnceForEveryThreadAndWindow) {
  const OutgoingMessage message(wsgate::platform::MakeBytes(jsonLike(4096)));
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = message.Deflated(10).get(); });
  for (auto& thread : threads) thread.join();
  for (const std::string* deflated : seen) EXPECT_EQ(deflated, seen.front());
  EXPECT_NE(message.Deflated(12).get(), seen.front());
  EXPECT_EQ(*message.Deflated(12), DeflateMessage(*message.Plain(), 12));
}

TEST(EncodeFrameHeader, SetsRsv1OnlyOnADeflatedMessage) {
  EXPECT_EQ(EncodeFrameHeader(Opcode::Text, 5).bytes[0], 0x81);
  EXPECT_EQ(EncodeFrameHeader(Opcode::Text, 5, true).bytes[0], 0xC1);
  EXPECT_EQ(EncodeFrameHeader(Opcode::Binary, 300, true).bytes[0], 0xC2);
}

// A masked client frame.
std::string clientFrame(std::uint8_t first, const std::string& payload) {
  std::string frame(1, static_cast<char>(first));
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>(payload.size() >> (8 * i)));
  }
  frame.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return frame;
}

struct DecoderCase {
  const char* name;
  bool inflate;
  std::string stream;
  FrameEvent::Kind kind;
  std::string payload;  // the message, or the protocol error's reason
  std::uint16_t closeCode = kCloseNoStatus;
};

TEST(FrameDecoder, DeflatedMessagesOnlyWhereAgreed) {
  const std::string text = jsonLike(3000);
  const std::string deflated = DeflateMessage(text, 15);
  const std::string half1 = deflated.substr(0, deflated.size() / 2), half2 = deflated.substr(deflated.size() / 2);
  const std::string bomb = DeflateMessage(std::string(100'000, 'x'), 15);
  const DecoderCase cases[] = {
      {"DeflatedText", true, clientFrame(0xC1, deflated), FrameEvent::Kind::Message, text},
      {"DeflatedBinary", true, clientFrame(0xC2, deflated), FrameEvent::Kind::Message, text},
      {"DeflatedInTwoFragments", true, clientFrame(0x41, half1) + clientFrame(0x80, half2),
       FrameEvent::Kind::Message, text},
      {"PlainTextWhereAgreed", true, clientFrame(0x81, "plain"), FrameEvent::Kind::Message, "plain"},
      {"Rsv1WhereNotAgreed", false, clientFrame(0xC1, deflated), FrameEvent::Kind::ProtocolError,
       "unexpected reserved bits 0x40", kCloseProtocolError},
      {"Rsv1OnAContinuation", true, clientFrame(0x01, "a") + clientFrame(0xC0, "b"), FrameEvent::Kind::ProtocolError,
       "unexpected reserved bits 0x40", kCloseProtocolError},
      {"Rsv1OnAPing", true, clientFrame(0xC9, "p"), FrameEvent::Kind::ProtocolError, "unexpected reserved bits 0x40",
       kCloseProtocolError},
      {"Rsv2WhereAgreed", true, clientFrame(0xA1, "x"), FrameEvent::Kind::ProtocolError,
       "unexpected reserved bits 0x20", kCloseProtocolError},
      {"InflatesPastTheBound", true, clientFrame(0xC1, bomb), FrameEvent::Kind::ProtocolError, "read limit exceeded",
       kCloseMessageTooBig},
      {"NotADeflateStream", true, clientFrame(0xC1, "\xff\xff\xff"), FrameEvent::Kind::ProtocolError,
       "invalid compressed data", kCloseProtocolError},
  };
  for (const DecoderCase& c : cases) {
    // Byte by byte too: the cut must not matter.
    for (const std::size_t step : {c.stream.size(), std::size_t{1}}) {
      FrameDecoder decoder(10'000, c.inflate);
      std::vector<FrameEvent> events;
      for (std::size_t at = 0; at < c.stream.size(); at += step) decoder.Feed(c.stream.substr(at, step), events);
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].kind, c.kind) << c.name;
      EXPECT_EQ(events[0].payload, c.payload) << c.name;
      if (c.kind == FrameEvent::Kind::ProtocolError) {
        EXPECT_EQ(events[0].closeCode, c.closeCode) << c.name;
      }
    }
  }
}

TEST(FrameDecoder, ADeflatedMessageThenAPlainOneEachInflateAlone) {
  FrameDecoder decoder(10'000, true);
  std::vector<FrameEvent> events;
  decoder.Feed(clientFrame(0xC1, DeflateMessage("first message", 9)) + clientFrame(0x81, "second") +
                   clientFrame(0xC1, DeflateMessage("first message", 9)),
               events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, "first message");
  EXPECT_EQ(events[1].payload, "second");
  EXPECT_EQ(events[2].payload, "first message");
}

}  // namespace
