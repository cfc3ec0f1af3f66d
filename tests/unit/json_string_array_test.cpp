#include "platform/json_string_array.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace wsgate::platform::json {
namespace {

struct ArrayCase {
  const char* name;
  std::string input;
  bool reads;
  std::vector<std::string> strings;
  std::size_t others;
};

void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.name; }

class StringArrayTest : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(StringArrayTest, ReadsTheStringsOrRefuses) {
  const ArrayCase& c = GetParam();
  const std::optional<StringArray> read = ReadStringArray(c.input);
  ASSERT_EQ(read.has_value(), c.reads);
  if (!read) return;
  EXPECT_EQ(read->strings, c.strings);
  EXPECT_EQ(read->others, c.others);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringArrayTest,
    ::testing::Values(
        ArrayCase{"empty", "[]", true, {}, 0},
        ArrayCase{"blanks", " \t[ \"a\" ,\n\"b\" ]\r\n", true, {"a", "b"}, 0},
        ArrayCase{"escapes", R"(["a\"b\\c\/d\n\t\b\f\r"])", true, {"a\"b\\c/d\n\t\b\f\r"}, 0},
        ArrayCase{"unicode escapes", R"(["\u00e9\u2603\ud83d\ude00\u0041"])", true, {"\xc3\xa9\xe2\x98\x83\xf0\x9f\x98\x80" "A"}, 0},
        ArrayCase{"others passed over", R"([1,"a",-2.5e+3,true,false,null,{"k":["x",{}]},[[]],"b"])", true, {"a", "b"}, 7},
        ArrayCase{"a string", R"("a")", false, {}, 0},
        ArrayCase{"an object", R"({"a":"b"})", false, {}, 0},
        ArrayCase{"nothing", "", false, {}, 0},
        ArrayCase{"unclosed", R"(["a")", false, {}, 0},
        ArrayCase{"trailing comma", R"(["a",])", false, {}, 0},
        ArrayCase{"leading comma", R"([,"a"])", false, {}, 0},
        ArrayCase{"text after", R"(["a"] x)", false, {}, 0},
        ArrayCase{"two arrays", R"([][])", false, {}, 0},
        ArrayCase{"unknown escape", R"(["\q"])", false, {}, 0},
        ArrayCase{"short unicode escape", R"(["\u00e"])", false, {}, 0},
        ArrayCase{"lone low surrogate", R"(["\udc00"])", false, {}, 0},
        ArrayCase{"lone high surrogate", R"(["\ud83d"])", false, {}, 0},
        ArrayCase{"high then no low", R"(["\ud83d\u0041"])", false, {}, 0},
        ArrayCase{"raw control byte", std::string("[\"a\x01\"]"), false, {}, 0},
        ArrayCase{"escape at the end", R"(["\)", false, {}, 0},
        ArrayCase{"leading zero", "[01]", false, {}, 0},
        ArrayCase{"bare minus", "[-]", false, {}, 0},
        ArrayCase{"bad literal", "[nul]", false, {}, 0},
        ArrayCase{"object without value", R"([{"a"}])", false, {}, 0},
        ArrayCase{"too deep", std::string(40, '[') + std::string(40, ']'), false, {}, 0}));

}  // namespace
}  // namespace wsgate::platform::json
