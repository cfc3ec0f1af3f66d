#include "redis/error_replies.h"
#include "redis/parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>

namespace redis = wsgate::redis;
using wsgate::platform::MakeBytes;

namespace {

struct Parsed {
  std::vector<redis::Request> requests;
  std::optional<std::string> error;  // the failure that ended the stream
};

// Feeds `input` to the parser in pieces of `chunk` bytes, as reads would
// deliver them, then ends the stream.
Parsed parseAll(std::string_view input, std::size_t chunk, std::size_t maxRequestBytes = redis::kMaxBulkLength) {
  Parsed parsed;
  redis::BufferedReader reader;
  redis::RequestParser parser(maxRequestBytes);
  redis::Request request;
  std::size_t offset = 0;
  for (;;) {
    std::string error;
    redis::ParseStatus status = parser.Parse(reader, request, error);
    if (status == redis::ParseStatus::Complete) {
      parsed.requests.push_back(request);
      continue;
    }
    if (status == redis::ParseStatus::Failed) {
      parsed.error = error;
      return parsed;
    }
    if (offset == input.size()) {
      parsed.error = parser.Interrupted("EOF", true);
      return parsed;
    }
    auto space = reader.Space();
    std::size_t n = std::min({chunk, space.size(), input.size() - offset});
    std::copy_n(input.data() + offset, n, space.data());
    reader.Commit(n);
    offset += n;
  }
}

std::vector<std::string> texts(const redis::Request& request) {
  std::vector<std::string> args;
  for (const auto& arg : request.Args) args.push_back(*arg);
  return args;
}

struct RequestCase {
  const char* input;
  std::vector<std::pair<std::string, std::vector<std::string>>> requests;
  std::string error;  // after the requests; "EOF" for a clean end
};

// Each case parsed from pieces of several sizes.
void expectCases(std::span<const RequestCase> cases, std::size_t maxRequestBytes = redis::kMaxBulkLength) {
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      Parsed parsed = parseAll(c.input, chunk, maxRequestBytes);
      ASSERT_EQ(parsed.requests.size(), c.requests.size()) << c.input << " chunk " << chunk;
      for (std::size_t i = 0; i < c.requests.size(); ++i) {
        EXPECT_EQ(parsed.requests[i].Name, c.requests[i].first) << c.input;
        EXPECT_EQ(texts(parsed.requests[i]), c.requests[i].second) << c.input;
      }
      EXPECT_EQ(parsed.error, c.error) << c.input << " chunk " << chunk;
    }
  }
}

}  // namespace

TEST(Parse, RequestsAndErrorsInAnyPieces) {
  const std::string big(5000, 'x');
  const std::string bigRequest = "*2\r\n$4\r\necho\r\n$5000\r\n" + big + "\r\n";
  const RequestCase cases[] = {
      {"*1\r\n$4\r\nPING\r\n", {{"ping", {}}}, "EOF"},
      {"*3\r\n$3\r\nSET\r\n$1\r\na\r\n$0\r\n\r\n", {{"set", {"a", ""}}}, "EOF"},
      {"*2\r\n$3\r\nset\r\n$4\r\na\r\nb\r\n", {{"set", {"a\r\nb"}}}, "EOF"},
      {"PING\r\n", {{"ping", {}}}, "EOF"},
      {"SET  a b\r\n", {{"set", {"", "a", "b"}}}, "EOF"},
      {"\r\n", {{"", {}}}, "EOF"},
      {"set a\tb\n", {{"set", {"a\tb"}}}, "EOF"},
      {"* +2 \r\n$ 4\t\r\nECHO\r\n$+1\r\nx\r\n", {{"echo", {"x"}}}, "EOF"},
      {"*1\n$4\nPING\r\n", {{"ping", {}}}, "EOF"},
      {"*1\xc2\xa0\r\n$4\r\nPING\r\n", {{"ping", {}}}, "EOF"},
      {"PING\r\nECHO a\r\n*1\r\n$3\r\nFOO\r\n", {{"ping", {}}, {"echo", {"a"}}, {"foo", {}}}, "EOF"},
      {"PING", {}, "EOF"},
      {"", {}, "EOF"},
      {"*x\r\n", {}, "Mailformed request:'*x\r\n does not match *<numberOfArguments>\\r\\n'"},
      {"*3a\r\n", {}, "Mailformed request:'*3a\r\n does not match *<numberOfArguments>\\r\\n'"},
      {"*\r\n", {}, "Mailformed request:'*\r\n does not match *<numberOfArguments>\\r\\n'"},
      {"*0\r\n", {}, "Mailformed request:'*0\r\n does not match *<numberOfArguments>\\r\\n'"},
      {"*-1\r\n", {}, "Mailformed request:'*-1\r\n does not match *<numberOfArguments>\\r\\n'"},
      {"*99999999999999999999\r\n", {}, "Mailformed request:'*99999999999999999999\r\n does not match *<numberOfArguments>\\r\\n'"},
      {"*2\r\n$3\r\nGET\r\n:1\r\n", {}, "Mailformed request:':1\r\n does not match $<argumentSize>\\r\\n'"},
      {"*1\r\n$4x\r\nPING\r\n", {}, "Mailformed request:'$4x\r\n does not match $<argumentSize>\\r\\n'"},
      {"*2\r\n$4\r\nECHO\r\n$5\r\nabc", {}, "Mailformed request: argument length '3 does not match 5\\r\\n'"},
      {"*2\r\n$4\r\nECHO\r\n$-1\r\n", {}, "Mailformed request: argument length '0 does not match -1\\r\\n'"},
      {"*2\r\n$4\r\nECHO\r\n$3\r\nabcX\r\n", {}, "Mailformed request: line should end with \\r\\n"},
      {"*2\r\n$4\r\nECHO\r\n$3\r\nabc\rX", {}, "Mailformed request: line should end with \\r\\n"},
      {"*2\r\n$4\r\nECHO\r\n$3\r\nabc", {}, "Mailformed request: line should end with \\r\\n"},
      {"*2\r\n", {}, "Mailformed request:' does not match $<argumentLength>\\r\\n'"},
      {"*2\r\n$4\r\nECHO\r\n$1", {}, "Mailformed request:'$1 does not match $<argumentLength>\\r\\n'"},
      {"*2000000\r\n", {}, "Mailformed request: 2000000 arguments exceed the limit of 1048576"},
      {"*2\r\n$4\r\nECHO\r\n$536870913\r\n", {}, "Mailformed request: argument length 536870913 exceeds the limit of 536870912"},
  };
  expectCases(cases);
  Parsed parsed = parseAll(bigRequest, 4096);
  ASSERT_EQ(parsed.requests.size(), 1u);
  EXPECT_EQ(*parsed.requests[0].Args[0], big);
}

TEST(Parse, ArgumentsKeepNoSpareCapacity) {
  const std::string big(200000, 'x');  // grown as it arrives, past what is reserved ahead
  Parsed parsed = parseAll("*2\r\n$3\r\nSET\r\n$200000\r\n" + big + "\r\n", 4096);
  ASSERT_EQ(parsed.requests.size(), 1u);
  EXPECT_EQ(*parsed.requests[0].Args[0], big);
  EXPECT_EQ(parsed.requests[0].Args[0]->capacity(), big.size());
}

TEST(Parse, RequestsPassingTheRequestBoundAreRefusedOnTheirDeclaredLengths) {
  constexpr std::size_t kBound = 10;
  const std::string refused = "Mailformed request: request longer than 10 bytes";
  const RequestCase cases[] = {
      // The bulk lengths together, the name's included.
      {"*2\r\n$3\r\nSET\r\n$7\r\n1234567\r\n", {{"set", {"1234567"}}}, "EOF"},
      {"*2\r\n$3\r\nSET\r\n$8\r\n12345678\r\n", {}, refused},
      {"*3\r\n$3\r\nSET\r\n$4\r\nabcd\r\n$4\r\nefgh\r\n", {}, refused},
      // Refused on the declaration: no payload byte has to arrive.
      {"*3\r\n$3\r\nSET\r\n$6\r\nnobody\r\n$209715200\r\n", {}, refused},
      // Each request of a pipeline has the whole bound.
      {"*2\r\n$4\r\nECHO\r\n$6\r\nabcdef\r\n*2\r\n$4\r\nECHO\r\n$6\r\nghijkl\r\n",
       {{"echo", {"abcdef"}}, {"echo", {"ghijkl"}}}, "EOF"},
      // The argument limit still speaks first.
      {"*2\r\n$4\r\nECHO\r\n$536870913\r\n", {}, "Mailformed request: argument length 536870913 exceeds the limit of 536870912"},
      // An inline request counts its whole line, line end included.
      {"PING 123\r\n", {{"ping", {"123"}}}, "EOF"},
      {"PING 1234\r\n", {}, refused},
      {"PING 1234567890", {}, refused},
      {"PING 1234", {}, "EOF"},
  };
  expectCases(cases, kBound);
}

TEST(Parse, LongLinesAreRefusedBeforeBuffering) {
  std::string inlineLine(redis::kMaxLineLength, 'a');
  EXPECT_EQ(parseAll(inlineLine, 4096).error, "Mailformed request: line longer than 65536 bytes");
  std::string fits(redis::kMaxLineLength - 2, 'a');
  Parsed parsed = parseAll(fits + "\r\n", 4096);
  ASSERT_EQ(parsed.requests.size(), 1u);
  EXPECT_EQ(parsed.requests[0].Name.size(), fits.size());
}

TEST(Parse, ReadErrorsPassThroughWhereTheyAreTheFailure) {
  redis::BufferedReader reader;
  redis::RequestParser parser(redis::kMaxBulkLength);
  redis::Request request;
  std::string error;
  EXPECT_EQ(parser.Interrupted("Connection reset by peer", false), "Connection reset by peer");
  std::string_view partial = "*2\r\n$4\r\nECHO\r\n$9\r\nabc";
  auto space = reader.Space();
  std::copy(partial.begin(), partial.end(), space.data());
  reader.Commit(partial.size());
  EXPECT_EQ(parser.Parse(reader, request, error), redis::ParseStatus::NeedMore);
  EXPECT_EQ(parser.Interrupted("Connection reset by peer", false), "Connection reset by peer");
}

TEST(Parse, NamesAreLowerCasedByUnicodeRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"*1\r\n$3\r\nSeT\r\n", "set"},
      {"\xc3\x84" "BC\r\n", "\xc3\xa4" "bc"},  // Ä, inline form
      {"*1\r\n$2\r\nA\xff\r\n", "a\xef\xbf\xbd"},  // an invalid byte becomes U+FFFD
  };
  for (const auto& [input, name] : cases) {
    Parsed parsed = parseAll(input, 4096);
    ASSERT_EQ(parsed.requests.size(), 1u) << input;
    EXPECT_EQ(parsed.requests[0].Name, name) << input;
  }
}

TEST(Parse, EachRequestOfAConnectionHasItsOwnName) {
  // One request object serves the connection: no name may keep part of the one before.
  const std::string longName(5000, 'N');
  const std::string input = "*1\r\n$" + std::to_string(longName.size()) + "\r\n" + longName + "\r\n" +
                            "*1\r\n$7\r\nVERSION\r\n*2\r\n$3\r\nSeT\r\n$1\r\nx\r\n" + "\xc3\x84" "B\r\n" +
                            "*1\r\n$1\r\nQ\r\nPING\r\n*1\r\n$0\r\n\r\n";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    Parsed parsed = parseAll(input, chunk);
    std::vector<std::string> names;
    for (const redis::Request& request : parsed.requests) names.push_back(request.Name);
    const std::vector<std::string> expected = {std::string(5000, 'n'), "version", "set", "\xc3\xa4" "b", "q", "ping", ""};
    EXPECT_EQ(names, expected) << "chunk " << chunk;
  }
}

TEST(Parse, CountLinesFollowTheHeaderGrammar) {
  EXPECT_EQ(redis::parseCountLine("*3\r\n", '*'), 3);
  EXPECT_EQ(redis::parseCountLine("* \t+3 \r\n", '*'), 3);
  EXPECT_EQ(redis::parseCountLine("*-3\n", '*'), -3);
  EXPECT_EQ(redis::parseCountLine("*3 4\r\n", '*'), std::nullopt);
  EXPECT_EQ(redis::parseCountLine("*+-3\r\n", '*'), std::nullopt);
  EXPECT_EQ(redis::parseCountLine("$3\r\n", '*'), std::nullopt);
}

TEST(Parse, CountLinesOfPlainDigitsReadAsTheGrammarReadsThem) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"*0\r\n", 0},
      {"*007\r\n", 7},
      {"*\r\n", std::nullopt},
      {"*3\r\r\n", 3},
      {"*3\n\r\n", std::nullopt},
      {"*3x\r\n", std::nullopt},
      {"*x3\r\n", std::nullopt},
      {"*999999999999999999\r\n", 999999999999999999},
      {"*9223372036854775807\r\n", 9223372036854775807},
      {"*9223372036854775808\r\n", std::nullopt},
      {"*99999999999999999999\r\n", std::nullopt},
      {"*0000000000000000000000012\r\n", 12},
  };
  for (const auto& [line, count] : cases) EXPECT_EQ(redis::parseCountLine(line, '*'), count) << line;
}

TEST(Request, ArgumentConversionsGiveValuesOrSharedErrors) {
  redis::Arguments args;
  for (const char* arg : {"12a", "+7", "0", "-5", "a", "1", "a", "2"}) args.push_back(MakeBytes(arg));

  EXPECT_EQ(redis::integerArgument(args[0]).value, -1);
  EXPECT_EQ(redis::integerArgument(args[0]).error, &redis::ErrExpectInteger);
  EXPECT_EQ(redis::integerArgument(args[1]).value, 7);
  EXPECT_EQ(redis::integerArgument(args[1]).error, nullptr);
  EXPECT_EQ(redis::integerArgument(args[3]).value, -5);

  EXPECT_EQ(redis::textsFrom(args, 7), std::vector<std::string>{"2"});
  EXPECT_TRUE(redis::textsFrom(args, 8).empty());
  EXPECT_TRUE(redis::bytesFrom(args, 8).empty());
  ASSERT_EQ(redis::bytesFrom(args, 6).size(), 2u);
  EXPECT_EQ(redis::bytesFrom(args, 6)[1], args[7]);  // the argument itself, not a copy

  auto map = redis::mapFrom(args, 4);
  ASSERT_EQ(map.error, nullptr);
  EXPECT_EQ(map.value.size(), 1u);
  EXPECT_EQ(map.value.at("a"), args[7]);  // the later value, shared
  EXPECT_EQ(redis::mapFrom(args, 5).error, &redis::ErrExpectEvenPair);
  EXPECT_EQ(redis::mapFrom(args, 8).error, &redis::ErrExpectMorePair);
}

TEST(Request, IntegerSyntax) {
  EXPECT_EQ(redis::parseInteger("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(redis::parseInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(redis::parseInteger("9223372036854775808"), std::nullopt);
  EXPECT_EQ(redis::parseInteger(" 1"), std::nullopt);
  EXPECT_EQ(redis::parseInteger("+"), std::nullopt);
  EXPECT_EQ(redis::parseInteger(""), std::nullopt);
}
