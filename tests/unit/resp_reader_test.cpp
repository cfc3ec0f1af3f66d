#include "proxy/cluster/resp_reader.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

namespace wsgate::proxy {
namespace {

// The shape of each reply read from `bytes` fed in pieces of `piece` bytes, and the reader's error.
struct Outcome {
  std::vector<std::string> shapes;
  std::string error;
};

std::string shapeOf(const redisReply* reply) {
  switch (reply->type) {
    case REDIS_REPLY_ARRAY: {
      std::string shape = "[";
      for (std::size_t i = 0; i < reply->elements; ++i) shape += (i ? " " : "") + shapeOf(reply->element[i]);
      return shape + "]";
    }
    case REDIS_REPLY_INTEGER: return std::to_string(reply->integer);
    case REDIS_REPLY_NIL: return "nil";
    case REDIS_REPLY_ERROR: return "error:" + std::string(reply->str, reply->len);
    default: return std::string(reply->str, reply->len);
  }
}

Outcome read(const std::string& bytes, std::size_t piece) {
  RespReader reader;
  Outcome outcome;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (!reader.Feed(std::string_view(bytes).substr(at, piece))) break;
    while (ReplyPointer reply = reader.Next()) outcome.shapes.push_back(shapeOf(reply.get()));
    if (!reader.Error().empty()) break;
  }
  outcome.error = reader.Error();
  return outcome;
}

struct Case {
  std::string name;
  std::string bytes;
  std::vector<std::string> shapes;
  std::string error;
};

TEST(RespReader, ReadsRepliesWhateverTheirPiecesAndRefusesWhatNoCommandNeeds) {
  const std::string huge = "*" + std::to_string(RespReader::kMostElements + 1) + "\r\n";
  const std::string half = "*" + std::to_string(RespReader::kMostElements / 2 + 1) + "\r\n";
  const std::vector<Case> cases = {
      {"simple and bulk", "+OK\r\n$5\r\nhello\r\n:42\r\n", {"OK", "hello", "42"}, ""},
      {"error reply", "-ERR no such key\r\n", {"error:ERR no such key"}, ""},
      {"nil bulk and nil array", "$-1\r\n*-1\r\n", {"nil", "nil"}, ""},
      {"nested", "*2\r\n*2\r\n:1\r\n:2\r\n$1\r\nx\r\n", {"[[1 2] x]"}, ""},
      {"empty array", "*0\r\n", {"[]"}, ""},
      {"garbage", "%garbage\r\n", {}, "unreadable reply: Protocol error, got \"%\" as reply type byte"},
      {"garbage after a reply", "+OK\r\n!x\r\n", {"OK"}, "unreadable reply: Protocol error, got \"!\" as reply type byte"},
      {"huge declared array", huge, {}, "reply too large"},
      {"333 million elements", "*333333333\r\n", {}, "reply too large"},
      {"negative count", "*-5\r\n", {}, "unreadable reply: Multi-bulk length out of range"},
      {"two halves in one reply", "*2\r\n" + half + half, {}, "reply too large"},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
      const Outcome outcome = read(c.bytes, piece);
      EXPECT_EQ(outcome.shapes, c.shapes) << c.name << " in pieces of " << piece;
      EXPECT_EQ(outcome.error, c.error) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(RespReader, TheBoundCountsOneReplyAtATime) {
  // Each reply declares half the bound: many of them in a row are fine.
  const std::string half = "*" + std::to_string(RespReader::kMostElements / 2) + "\r\n";
  std::string elements;
  for (long i = 0; i < RespReader::kMostElements / 2; ++i) elements += ":1\r\n";
  RespReader reader;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader.Feed(half + elements));
    ReplyPointer reply = reader.Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->elements, static_cast<std::size_t>(RespReader::kMostElements / 2));
  }
  EXPECT_EQ(reader.Error(), "");
}

TEST(RespReader, AFailedReaderStaysFailed) {
  RespReader reader;
  ASSERT_TRUE(reader.Feed("?\r\n"));
  EXPECT_FALSE(reader.Next());
  EXPECT_NE(reader.Error(), "");
  EXPECT_FALSE(reader.Feed("+OK\r\n"));
  EXPECT_FALSE(reader.Next());
}

}  // namespace
}  // namespace wsgate::proxy
