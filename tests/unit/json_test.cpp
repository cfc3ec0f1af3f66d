#include "platform/json.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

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
