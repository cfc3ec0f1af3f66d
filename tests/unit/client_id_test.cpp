// Which client ids the application may give: they name clients in log
// lines, events and control commands.
#include "platform/fcgi/answer_reader.h"
#include "proxy/client/client_id.h"

#include <gtest/gtest.h>

#include <string>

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
