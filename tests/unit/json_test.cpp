#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace wsgate::platform::json {
namespace {

std::string Encoded(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringTest, WritesExactBytes) {
  EXPECT_EQ(Encoded(GetParam().input), "\"" + GetParam().expected + "\"");
}

TEST_P(JsonStringTest, SizeIsTheBytesWritten) {
  EXPECT_EQ(StringSize(GetParam().input), GetParam().expected.size() + 2);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringTest,
    ::testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"Plain", "hello world 0x7f:\x7f", "hello world 0x7f:\x7f"},
        EscapeCase{"HtmlSensitive", "a<b&c>d", "a\\u003cb\\u0026c\\u003ed"},
        EscapeCase{"QuoteAndBackslash", "say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
        EscapeCase{"ShortEscapes", "line\nfeed\rtab\t", "line\\nfeed\\rtab\\t"},
        EscapeCase{"OtherControls", "\x01\x08\x0c\x1b\x1f"s + "\0"s, "\\u0001\\u0008\\u000c\\u001b\\u001f\\u0000"},
        EscapeCase{"ValidMultiByte", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
                   "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
        EscapeCase{"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
        EscapeCase{"NeighboursOfSeparatorsUnchanged", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
        EscapeCase{"LoneContinuationByte", "a\x80" "b", "a\\ufffdb"},
        EscapeCase{"EachInvalidByteOnce", "\xff\xfe", "\\ufffd\\ufffd"},
        EscapeCase{"TruncatedSequenceOnePerByte", "\xe2\x82" "x", "\\ufffd\\ufffdx"},
        EscapeCase{"TruncatedAtEnd", "ok\xf0\x9f\x98", "ok\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"Overlong", "\xc0\xaf\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"BeyondMaxCodePoint", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"HighestCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        EscapeCase{"InvalidThenEscape", "\xc3<", "\\ufffd\\u003c"}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts that mix every kind of byte the escaper treats apart: plain runs,
// short and \u escapes, valid sequences of each length, the separators, and
// bytes of invalid or cut sequences.
std::string RandomText(std::mt19937& random, std::size_t size) {
  static const std::vector<std::string> kUnits = {
      "a", "plain run ", "<", "&", "\"", "\\", "\n", "\x01", std::string(1, '\0'), "\x7f", "\xc3\xa9",
      "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff", "\x80", "\xc3", "\xe2\x82",
      "\xf0\x9f\x98", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"};
  std::uniform_int_distribution<std::size_t> unit(0, kUnits.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string text;
  while (text.size() < size) {
    if (random() % 4 == 0) {
      text += static_cast<char>(byte(random));
    } else {
      text += kUnits[unit(random)];
    }
  }
  text.resize(size);
  return text;
}

// Pieces of any budget, put together, are the string AppendString writes;
// none stops within a character, and none runs past its budget by more
// than one character's escape.
TEST(JsonStringPieceTest, PiecesMakeTheWholeStringOverRandomTexts) {
  std::mt19937 random(20270102);
  constexpr std::size_t kLongestEscape = 6;  // \uXXXX
  for (int round = 0; round < 400; ++round) {
    const std::string text = RandomText(random, random() % 3000);
    const std::string whole = Encoded(text);
    const std::size_t budget = 1 + random() % 97;
    std::string joined = "\"";
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t before = joined.size();
      const std::size_t next = AppendStringPiece(joined, text, from, budget);
      ASSERT_GT(next, from);
      ASSERT_LT(joined.size() - before, budget + kLongestEscape);
      from = next;
    }
    joined += '"';
    ASSERT_EQ(joined, whole) << "round " << round << ", budget " << budget;
  }
}

TEST(JsonStringPieceTest, EscapedStringPiecesAreTheStringLessItsQuotes) {
  std::mt19937 random(7);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kPieceBytes / 6, kPieceBytes - 1, kPieceBytes,
                                 kPieceBytes + 1, 3 * kPieceBytes + 5}) {
    const std::string text = RandomText(random, size);
    const EscapedStringPieces pieces(MakeBytes(text));
    const std::string whole = Encoded(text);
    ASSERT_EQ(pieces.Size(), whole.size() - 2) << size;
    std::string joined;
    PieceSource::Cursor cursor;
    while (cursor.produced < pieces.Size()) {
      const std::size_t before = joined.size();
      pieces.AppendPiece(cursor, joined);
      ASSERT_GT(joined.size(), before);
      ASSERT_LE(joined.size() - before, kPieceBytes + 5);
      ASSERT_EQ(cursor.produced, joined.size());
    }
    EXPECT_EQ(joined, whole.substr(1, whole.size() - 2)) << size;
  }
}

TEST(JsonObjectWriterTest, MembersInOrderWithoutWhitespace) {
  std::string out;
  ObjectWriter object(out);
  object.Member("b", "1");
  object.Member("a", "x\"y");
  object.Finish();
  EXPECT_EQ(out, R"({"b":"1","a":"x\"y"})");
}

TEST(JsonObjectWriterTest, EmptyObject) {
  std::string out;
  ObjectWriter(out).Finish();
  EXPECT_EQ(out, "{}");
}

}  // namespace
}  // namespace wsgate::platform::json
