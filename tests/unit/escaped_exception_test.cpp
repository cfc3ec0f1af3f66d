#include "platform/escaped_exception.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wsgate::platform {
namespace {

TEST(LogIfEscaped, LogsWhatEndedTheTaskEscaped) {
  struct Case {
    std::exception_ptr escaped;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, ""},
      {std::make_exception_ptr(std::runtime_error("cut\nshort")), "inbound pump ended by an exception: cut\\nshort\n"},
      {std::make_exception_ptr(42), "inbound pump ended by an exception of unknown type\n"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    const LogIfEscaped handler{"inbound pump"};
    EXPECT_NO_THROW(handler(c.escaped));
    EXPECT_EQ(capture.Text(), c.line);
  }
}

}  // namespace
}  // namespace wsgate::platform
