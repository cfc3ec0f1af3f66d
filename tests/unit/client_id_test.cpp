// Which client ids are taken: from the query, UTF-8 text without C0
// controls or DEL; from the application, also bounded and without C1.
#include "platform/fcgi/answer_reader.h"
#include "proxy/client/client_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using wsgate::proxy::ClientIdFault;

constexpr std::string_view kControl = "client id holds a control byte";
constexpr std::string_view kNotUtf8 = "client id is not valid UTF-8";

struct IdCase {
  std::string id;
  std::optional<std::string_view> fault;
};

TEST(ClientIdFault, RefusesControlBytesAndInvalidUtf8AndTakesText) {
  const std::vector<IdCase> cases = {
      {"alice", std::nullopt},
      {"", std::nullopt},  // empty: a fresh UUID is chosen instead
      {"6f1c2a52-0d4e-4b4a-9d35-2d6b1c9f0e11", std::nullopt},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", std::nullopt},
      {"a b+c%~", std::nullopt},
      {"\xc2\x85", std::nullopt},  // a C1 control is a character, not a byte: taken
      {std::string("alice\0x", 7), kControl},
      {"a\rb", kControl},
      {"a\nb", kControl},
      {"a\tb", kControl},
      {"\x1f", kControl},
      {"a\x7f", kControl},
      {"\xc3", kNotUtf8},
      {"a\xc3" "b", kNotUtf8},
      {"\xc0\xaf", kNotUtf8},          // overlong "/"
      {"\xe0\x80\xaf", kNotUtf8},      // overlong "/" in three bytes
      {"\xf0\x80\x80\xaf", kNotUtf8},  // overlong "/" in four bytes
      {"\xc0\x80", kNotUtf8},          // overlong NUL
      {"\xed\xa0\x80", kNotUtf8},      // a surrogate
      {"\xf4\x90\x80\x80", kNotUtf8},  // beyond U+10FFFF
      {"\xff", kNotUtf8},
      {"\xe2\x9c", kNotUtf8},          // cut short
      {std::string("\xc3\0", 2), kControl},  // both: the control byte is named
  };
  for (const IdCase& c : cases) EXPECT_EQ(ClientIdFault(c.id), c.fault) << testing::PrintToString(c.id);
}

}  // namespace

namespace wsgate {
namespace {

TEST(ClientId, TextWithoutControlsUpToTheBound) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"user-7", true},
      {"9f1c2d3e-0000-4000-8000-000000000000", true},
      {"Zoë ünïcode ✓", true},
      {std::string(proxy::kMaxClientIdBytes, 'x'), true},
      {std::string(proxy::kMaxClientIdBytes + 1, 'x'), false},
      {"", false},
      {"line\nbreak", false},
      {"tab\there", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7f", false},
      {"c1\xc2\x85next-line", false},
      {"\xc2\xa0nbsp", true},
      {"bad\xff utf8", false},
      {"\xc3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy::IsValidClientId(c.id), c.valid) << c.id;
}

TEST(CgiHeaders, TheReaderKeepsTheHeaderBlockWhenAsked) {
  platform::fcgi::ErrorOutput errorOutput;
  platform::fcgi::CgiHeaders headers{{"stale", "value"}};
  platform::fcgi::AnswerReader reader(errorOutput, &headers);
  const std::string block = "Status: 403 Forbidden\r\nx-wsgate-client-id:  user-7 \r\nX-Long: a\r\n b\r\n\r\nbody";
  std::string stdoutRecord = {1, 6, 0, 1, 0, static_cast<char>(block.size()), 0, 0};
  stdoutRecord += block;
  const std::string end = {1, 3, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  reader.Feed(stdoutRecord + end);
  ASSERT_EQ(reader.state(), platform::fcgi::AnswerReader::State::Done) << reader.error();
  EXPECT_EQ(reader.TakeBody(), "body");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(*platform::fcgi::FindCgiHeader(headers, "status"), "403 Forbidden");
  EXPECT_EQ(*platform::fcgi::FindCgiHeader(headers, "X-Wsgate-Client-Id"), "user-7");
  EXPECT_EQ(*platform::fcgi::FindCgiHeader(headers, "X-Long"), "a b");
  EXPECT_EQ(platform::fcgi::FindCgiHeader(headers, "stale"), nullptr);
}

}  // namespace
}  // namespace wsgate
