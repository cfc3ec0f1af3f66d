#include "platform/fcgi/answer_reader.h"
#include "platform/fcgi/chunked.h"
#include "fcgi_test_records.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace wsgate::platform::fcgi {
namespace {

using namespace std::string_literals;

std::string Stdout(std::string_view content) { return AnswerRecord(kStdout, content); }
const std::string kEnd = EndRequestRecord();

constexpr std::string_view kHeaderEnded = "fcgi: answer ended before the end of its header block";

struct AnswerCase {
  const char* name;
  std::string input;
  bool closeAfter;       // the connection ends after the input
  bool ok;
  std::string expected;  // the body, or the error text
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

enum class Feeding { Whole, ByteByByte };

class FcgiAnswerTest : public ::testing::TestWithParam<std::tuple<AnswerCase, Feeding>> {};

// Feeds `input` whole or a byte at a time, then ends the connection if asked.
void FeedAnswer(AnswerReader& reader, std::string_view input, Feeding feeding, bool closeAfter) {
  if (feeding == Feeding::Whole) {
    reader.Feed(input);
  } else {
    for (std::size_t i = 0; i < input.size() && reader.state() == AnswerReader::State::Reading; ++i) {
      reader.Feed(input.substr(i, 1));
    }
  }
  if (closeAfter) reader.End();
}

std::string FeedingName(Feeding feeding) { return feeding == Feeding::Whole ? "_Whole" : "_ByteByByte"; }

TEST_P(FcgiAnswerTest, ReadsAnswer) {
  const auto& [c, feeding] = GetParam();
  ErrorOutput errorOutput;
  AnswerReader reader(errorOutput);
  FeedAnswer(reader, c.input, feeding, c.closeAfter);
  if (c.ok) {
    ASSERT_EQ(reader.state(), AnswerReader::State::Done) << reader.error();
    EXPECT_EQ(reader.TakeBody(), c.expected);
  } else {
    ASSERT_EQ(reader.state(), AnswerReader::State::Failed);
    EXPECT_EQ(reader.error(), c.expected);
  }
}

const AnswerCase kAnswerCases[] = {
    {"PlainBody", Stdout("Content-Type: text/plain\r\n\r\nhello") + kEnd, false, true, "hello"},
    {"LineFeedsOnly", Stdout("Content-Type: text/plain\n\nhello") + kEnd, false, true, "hello"},
    {"EmptyBody", Stdout("Content-Type: text/plain\r\n\r\n") + kEnd, false, true, ""},
    {"StatusHasNoEffect", Stdout("Status: 404 Not Found\r\nContent-Type: text/html\r\n\r\nmissing") + kEnd, false,
     true, "missing"},
    {"ContentLengthDoesNotLimit", Stdout("Content-Length: 2\r\n\r\nhello") + kEnd, false, true, "hello"},
    {"StreamAcrossRecords", Stdout("Content-") + Stdout("Type: x\r") + Stdout("\n\r\nhel") + Stdout("lo") + kEnd,
     false, true, "hello"},
    {"StderrBeforeHeaderBlockLeavesIt",
     AnswerRecord(kStderr, "X-Warning: oops\n") + Stdout("Content-Type: text/plain\n\nbody") + kEnd, false, true, "body"},
    {"StderrInsideHeaderBlockLeavesIt", Stdout("Content-") + AnswerRecord(kStderr, "no colon\r\n") + Stdout("Type: x\n\nb") + kEnd,
     false, true, "b"},
    {"StderrAfterOutputLeavesTheBody",
     Stdout("A: b\r\n\nbody") + AnswerRecord(kStderr, "PHP Warning: late", 1, 7) + Stdout(" end") + kEnd, false, true,
     "body end"},
    {"StderrOnlyIsNoAnswer", AnswerRecord(kStderr, "A: b\r\n\r\nbody") + kEnd, false, false, std::string(kHeaderEnded)},
    {"AnyRequestIdAndType", AnswerRecord(kStdout, "A: b\r\n\r\n", 7) + AnswerRecord(42, "tail", 0) + kEnd, false, true, "tail"},
    {"PaddingSkipped", AnswerRecord(kStdout, "A: b\r\n\r\nab", 1, 6) + AnswerRecord(kStdout, "c", 1, 7) + kEnd, false, true,
     "abc"},
    {"EmptyRecordsInBetween", Stdout("A: b\r\n\r\n") + Stdout("") + Stdout("x") + kEnd, false, true, "x"},
    {"BytesAfterEndRequestIgnored", Stdout("A: b\n\nx") + kEnd + "\x02garbage"s, false, true, "x"},
    {"EndRequestContentNotNeeded", Stdout("A: b\n\nx") + AnswerRecord(kEndRequest, "", 1), false, true, "x"},
    {"CloseBetweenRecordsEnds", Stdout("A: b\n\nx"), true, true, "x"},
    {"ContinuationLines", Stdout("X-Long: a\r\n  b\r\n\tc\r\nY: d\r\n\r\nbody") + kEnd, false, true, "body"},
    {"Chunked",
     Stdout("Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n"
            "Trailer: t\r\n\r\n") + kEnd,
     false, true, "hello world"},
    {"ChunkedNameAnyCaseValueTrimmed", Stdout("transfer-ENCODING:   chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n") + kEnd,
     false, true, "abc"},
    {"ChunkedByContinuation", Stdout("Transfer-Encoding:\r\n chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n") + kEnd, false,
     true, "z"},
    {"OnlyFirstTransferEncodingCounts",
     Stdout("Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n") + kEnd, false,
     true, "1\r\nz\r\n0\r\n\r\n"},
    {"OtherCodingsNotDecoded", Stdout("Transfer-Encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n") + kEnd, false, true,
     "1\r\nz\r\n0\r\n\r\n"},
    {"NoHeaderBlock", Stdout("hello world\r\n") + kEnd, false, false, "malformed MIME header line: hello world"},
    {"NoHeaderBlockUnterminated", Stdout("hello") + kEnd, false, false, "malformed MIME header line: hello"},
    {"BadLineAfterGoodOne", Stdout("A: b\r\nbroken\r\n\r\n") + kEnd, false, false,
     "malformed MIME header line: broken"},
    {"InitialContinuation", Stdout(" A: b\r\n\r\n") + kEnd, false, false, "malformed MIME header initial line:  A: b"},
    {"OnlyEndRequest", kEnd, false, false, std::string(kHeaderEnded)},
    {"ClosedAtOnce", "", true, false, std::string(kHeaderEnded)},
    {"HeaderNeverEnds", Stdout("Content-Type: text/plain\r\n") + kEnd, false, false, std::string(kHeaderEnded)},
    {"HeaderCutInLastLine", Stdout("Content-Type: text/pl") + kEnd, false, false, std::string(kHeaderEnded)},
    {"WrongVersion", AnswerRecord(kStdout, "A: b\r\n\r\nx", 1, 0, 2), false, false, "fcgi: invalid header version"},
    {"WrongVersionLater", Stdout("A: b\r\n\r\nx") + AnswerRecord(kStdout, "y", 1, 0, 0), false, false,
     "fcgi: invalid header version"},
    {"BadHeaderLineBeforeWrongVersion", Stdout("broken\r\n\r\n") + AnswerRecord(kStdout, "y", 1, 0, 2), false, false,
     "malformed MIME header line: broken"},
    {"ClosedInsideRecordHeader", Stdout("A: b\r\n\r\nx") + "\x01\x06\x00"s, true, false, "unexpected EOF"},
    {"ClosedInsideContent", Stdout("A: b\r\n\r\nx").substr(0, 12), true, false, "unexpected EOF"},
    {"ClosedInsidePadding", AnswerRecord(kStdout, "A: b\r\n\r\nx", 1, 5).substr(0, 20), true, false, "unexpected EOF"},
    {"ChunkedMalformed", Stdout("Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n") + kEnd, false, false,
     "malformed chunked encoding"},
    {"ChunkedCutShort", Stdout("Transfer-Encoding: chunked\r\n\r\n5\r\nab") + kEnd, false, false, "unexpected EOF"},
};

INSTANTIATE_TEST_SUITE_P(Table, FcgiAnswerTest,
                         ::testing::Combine(::testing::ValuesIn(kAnswerCases),
                                            ::testing::Values(Feeding::Whole, Feeding::ByteByByte)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + FeedingName(std::get<1>(info.param));
                         });

// What the application wrote to STDERR, kept apart from the answer, whatever
// the answer's outcome, up to its bound.
struct ErrorOutputCase {
  const char* name;
  std::string input;
  std::string text;
  std::size_t bytes;
};

void PrintTo(const ErrorOutputCase& c, std::ostream* os) { *os << c.name; }

class FcgiErrorOutputTest : public ::testing::TestWithParam<std::tuple<ErrorOutputCase, Feeding>> {};

TEST_P(FcgiErrorOutputTest, KeepsErrorOutputApart) {
  const auto& [c, feeding] = GetParam();
  ErrorOutput errorOutput;
  AnswerReader reader(errorOutput);
  FeedAnswer(reader, c.input, feeding, true);
  EXPECT_NE(reader.state(), AnswerReader::State::Reading);
  EXPECT_EQ(errorOutput.text, c.text);
  EXPECT_EQ(errorOutput.bytes, c.bytes);
}

const std::string kLongError(kMaxErrorOutputBytes + 904, 'e');

const ErrorOutputCase kErrorOutputCases[] = {
    {"None", Stdout("A: b\n\nbody") + kEnd, "", 0},
    {"BeforeAndAfterOutput",
     AnswerRecord(kStderr, "early;") + Stdout("A: b\n\nbody") + AnswerRecord(kStderr, "late", 1, 4) + kEnd, "early;late", 10},
    {"EmptyRecordsAddNothing", AnswerRecord(kStderr, "") + Stdout("A: b\n\nx") + AnswerRecord(kStderr, "") + kEnd, "", 0},
    {"AnyRequestId", AnswerRecord(kStderr, "w", 9) + Stdout("A: b\n\nx") + kEnd, "w", 1},
    {"KeptWhenTheAnswerFails", AnswerRecord(kStderr, "PHP Fatal error") + Stdout("broken\r\n\r\n") + kEnd,
     "PHP Fatal error", 15},
    {"KeptWhenTheConnectionEndsInsideARecord", (AnswerRecord(kStderr, "cut") + Stdout("A: b\n\nx")).substr(0, 13), "cut",
     3},
    {"CappedAtTheBound",
     AnswerRecord(kStderr, kLongError.substr(0, 3000)) + AnswerRecord(kStderr, kLongError.substr(3000)) + AnswerRecord(kStderr, "tail") +
         Stdout("A: b\n\nx") + kEnd,
     kLongError.substr(0, kMaxErrorOutputBytes), kLongError.size() + 4},
    {"ControlBytesKeptAsTheyAre", AnswerRecord(kStderr, "a\r\n\0b"s) + Stdout("A: b\n\nx") + kEnd, "a\r\n\0b"s, 5},
};

INSTANTIATE_TEST_SUITE_P(Table, FcgiErrorOutputTest,
                         ::testing::Combine(::testing::ValuesIn(kErrorOutputCases),
                                            ::testing::Values(Feeding::Whole, Feeding::ByteByByte)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + FeedingName(std::get<1>(info.param));
                         });

TEST(FcgiAnswerReaderTest, ErrorOutputDoesNotCountAgainstTheAnswerLimit) {
  ErrorOutput errorOutput;
  AnswerReader reader(errorOutput);
  const std::string full(65535, 'x');
  for (std::size_t fed = 0; fed <= kMaxAnswerBytes; fed += full.size()) {
    ASSERT_EQ(reader.Feed(AnswerRecord(kStderr, full)), AnswerReader::State::Reading);
  }
  EXPECT_EQ(reader.Feed(Stdout("A: b\r\n\r\nbody") + kEnd), AnswerReader::State::Done);
  EXPECT_EQ(reader.TakeBody(), "body");
  EXPECT_EQ(errorOutput.text.size(), kMaxErrorOutputBytes);
}

TEST(FcgiAnswerReaderTest, BadHeaderLineFailsWithoutWaitingForTheEnd) {
  ErrorOutput errorOutput;
  AnswerReader reader(errorOutput);
  EXPECT_EQ(reader.Feed(Stdout("A: b\r\n")), AnswerReader::State::Reading);
  // The line is complete once the next one shows it does not continue it.
  EXPECT_EQ(reader.Feed(Stdout("no colon here\r\n")), AnswerReader::State::Reading);
  EXPECT_EQ(reader.Feed(Stdout("B")), AnswerReader::State::Failed);
  EXPECT_EQ(reader.error(), "malformed MIME header line: no colon here");
}

TEST(FcgiAnswerReaderTest, AnswerBeyondTheLimitFails) {
  ErrorOutput errorOutput;
  AnswerReader reader(errorOutput);
  const std::string full(65535, 'x');
  ASSERT_EQ(reader.Feed(Stdout("A: b\r\n\r\n")), AnswerReader::State::Reading);
  std::size_t fed = 8;
  while (fed + full.size() <= kMaxAnswerBytes) {
    ASSERT_EQ(reader.Feed(Stdout(full)), AnswerReader::State::Reading);
    fed += full.size();
  }
  EXPECT_EQ(reader.Feed(Stdout(full)), AnswerReader::State::Failed);
  EXPECT_EQ(reader.error(), "fcgi: answer larger than 67108864 bytes");
}

// What a kept connection needs to know once the answer is done: where the
// END_REQUEST record stops relative to the bytes read.
struct EndRecordCase {
  const char* name;
  std::string input;
  bool endedByRecord;
  std::size_t endRecordLeft;
  bool bytesAfterEnd;
};

void PrintTo(const EndRecordCase& c, std::ostream* os) { *os << c.name; }

class FcgiEndRecordTest : public ::testing::TestWithParam<EndRecordCase> {};

TEST_P(FcgiEndRecordTest, TellsWhereTheAnswerEnds) {
  const EndRecordCase& c = GetParam();
  ErrorOutput errorOutput;
  AnswerReader reader(errorOutput);
  reader.Feed(c.input);
  if (!c.endedByRecord) reader.End();
  ASSERT_EQ(reader.state(), AnswerReader::State::Done) << reader.error();
  EXPECT_EQ(reader.endedByRecord(), c.endedByRecord);
  EXPECT_EQ(reader.endRecordLeft(), c.endRecordLeft);
  EXPECT_EQ(reader.bytesAfterEnd(), c.bytesAfterEnd);
}

const std::string kAnswer = Stdout("A: b\r\n\r\nbody");

INSTANTIATE_TEST_SUITE_P(
    Table, FcgiEndRecordTest,
    ::testing::Values(EndRecordCase{"WholeEndRecord", kAnswer + kEnd, true, 0, false},
                      EndRecordCase{"EndRecordCutInItsBody", kAnswer + kEnd.substr(0, 11), true, 5, false},
                      EndRecordCase{"EndRecordHeaderOnly", kAnswer + kEnd.substr(0, 8), true, 8, false},
                      EndRecordCase{"PaddedEndRecord", kAnswer + AnswerRecord(kEndRequest, "\0\0\0\0\0\0\0\0"s, 1, 8),
                                    true, 0, false},
                      EndRecordCase{"BytesAfterTheEnd", kAnswer + kEnd + Stdout("x"), true, 0, true},
                      EndRecordCase{"ConnectionClosedInstead", kAnswer, false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChunkedCase {
  const char* name;
  std::string input;
  bool ok;
  std::string expected;
};

void PrintTo(const ChunkedCase& c, std::ostream* os) { *os << c.name; }

class FcgiChunkedTest : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(FcgiChunkedTest, Decodes) {
  std::string data = GetParam().input;
  const auto error = DecodeChunked(data);
  if (GetParam().ok) {
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(data, GetParam().expected);
  } else {
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FcgiChunkedTest,
    ::testing::Values(ChunkedCase{"Empty", "0\r\n\r\n", true, ""},
                      ChunkedCase{"TwoChunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, "abcde"},
                      ChunkedCase{"UpperHexAndExtension", "A;name=v\r\n0123456789\r\n0\r\n\r\n", true, "0123456789"},
                      ChunkedCase{"BareLineFeeds", "2\nab\n0\n\n", true, "ab"},
                      ChunkedCase{"TrailersDropped", "1\r\nx\r\n0\r\nX-Trailer: y\r\n\r\nextra", true, "x"},
                      ChunkedCase{"DataWithLineEnds", "4\r\n\r\n\r\n\r\n0\r\n\r\n", true, "\r\n\r\n"},
                      ChunkedCase{"NotHex", "g\r\nx\r\n0\r\n\r\n", false, "malformed chunked encoding"},
                      ChunkedCase{"EmptySize", "\r\nx\r\n0\r\n\r\n", false, "malformed chunked encoding"},
                      ChunkedCase{"SizeTooLong", "00000000000000001\r\nx\r\n0\r\n\r\n", false,
                                  "malformed chunked encoding"},
                      ChunkedCase{"NoLineEndAfterData", "1\r\nxy\r\n0\r\n\r\n", false, "malformed chunked encoding"},
                      ChunkedCase{"HugeSize", "ffffffffffffffff\r\nx\r\n", false, "unexpected EOF"},
                      ChunkedCase{"NoLastChunk", "1\r\nx\r\n", false, "unexpected EOF"},
                      ChunkedCase{"CutInData", "5\r\nab", false, "unexpected EOF"},
                      ChunkedCase{"CutInLineEnd", "1\r\nx\r", false, "unexpected EOF"},
                      ChunkedCase{"Nothing", "", false, "unexpected EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wsgate::platform::fcgi
