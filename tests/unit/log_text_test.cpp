#include "platform/log_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wsgate::platform::kLogTextLimit;
using wsgate::platform::LogText;
using namespace std::string_literals;

struct Case {
  std::string name;
  std::string text;
  std::string logged;
};

std::string As(std::size_t n) { return std::string(n, 'a'); }

std::string Repeated(std::string_view unit, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += unit;
  return text;
}

TEST(LogText, EscapesWhatCouldBreakOrForgeALine) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain", "hello {\"a\": [1]} ~", "hello {\"a\": [1]} ~"},
      {"backslash", "a\\b\\\\", "a\\\\b\\\\\\\\"},
      {"short escapes", "\n\r\t", "\\n\\r\\t"},
      {"forged line", "hi\n2026/12/22 00:00:00 main.cpp:1: forged", "hi\\n2026/12/22 00:00:00 main.cpp:1: forged"},
      {"other C0 and DEL", "\x01\x1b[31m\x1f\x7f", "\\x01\\x1b[31m\\x1f\\x7f"},
      {"NUL", "a\0b"s, "a\\x00b"},
      {"an escape in the text stays readable as such", "\\x41", "\\\\x41"},
      {"valid UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0"},
      {"C1 control", "a\xc2\x85" "b\xc2\x9b", "a\\xc2\\x85b\\xc2\\x9b"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},
      {"paragraph separator", "a\xe2\x80\xa9" "b", "a\\xe2\\x80\\xa9b"},
      {"neighbours of the separators stay", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"invalid byte", "a\xff" "b", "a\\xffb"},
      {"lone continuation", "\x80", "\\x80"},
      {"truncated at the end", "\xe2\x82", "\\xe2\\x82"},
      {"lead without continuation", "\xc3" "A", "\\xc3A"},
      {"overlong", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", LogText(c.text)), c.logged) << c.name;
}

TEST(LogText, CutsLongTextsBetweenCharactersAndEscapes) {
  ASSERT_EQ(kLogTextLimit, 4096u);
  const std::vector<Case> cases = {
      {"exactly the limit", As(4096), As(4096)},
      {"one byte over", As(4097), As(4096) + "...(4097 bytes)"},
      {"10 KB", As(10240), As(4096) + "...(10240 bytes)"},
      {"two-byte character ends at the limit", As(4094) + "\xc3\xa9", As(4094) + "\xc3\xa9"},
      {"two-byte character across the limit", As(4095) + "\xc3\xa9", As(4095) + "...(4097 bytes)"},
      {"four-byte character across the limit", As(4093) + "\xf0\x9f\x98\x80", As(4093) + "...(4097 bytes)"},
      {"short escape ends at the limit", As(4094) + "\n", As(4094) + "\\n"},
      {"short escape across the limit", As(4095) + "\n", As(4095) + "...(4096 bytes)"},
      {"hex escape across the limit", As(4093) + "\x01", As(4093) + "...(4094 bytes)"},
      {"escapes fill the limit", Repeated("\x01", 1024), Repeated("\\x01", 1024)},
      {"escapes over the limit", Repeated("\x01", 1025), Repeated("\\x01", 1024) + "...(1025 bytes)"},
      {"C1 control is cut whole", As(4090) + "\xc2\x85", As(4090) + "...(4092 bytes)"},
      {"line separator is cut whole", As(4085) + "\xe2\x80\xa8", As(4085) + "...(4088 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", LogText(c.text)), c.logged) << c.name;
}

// Given only its beginning and its size, a text logs as it logs whole.
TEST(LogText, ABeginningLogsAsTheWholeText) {
  using wsgate::platform::kLogTextBeginning;
  const std::vector<std::string> texts = {
      "", "short", As(4096), As(10240), As(4093) + "\xf0\x9f\x98\x80" + As(100), Repeated("\x01", 5000),
      As(4095) + "\xe2\x80\xa8" + As(10), Repeated("\xc3\xa9", 4000)};
  for (const std::string& text : texts) {
    const std::string_view beginning = std::string_view(text).substr(0, kLogTextBeginning);
    EXPECT_EQ(fmt::format("{}", LogText(beginning, text.size())), fmt::format("{}", LogText(text))) << text.size();
  }
}

TEST(LogText, WritesInPlaceAmongOtherArguments) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "client {}[{}] request body [{}][{}]", "127.0.0.1:1", LogText("u\r"),
                 LogText("a\nb"), 3);
  EXPECT_EQ(fmt::to_string(line), "client 127.0.0.1:1[u\\r] request body [a\\nb][3]");
}

}  // namespace
