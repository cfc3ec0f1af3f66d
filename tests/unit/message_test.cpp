#include "proxy/message/pub_sub_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

namespace wsgate::proxy {
namespace {

// Sets the process time zone for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2026-12-21T15:10:54Z
constexpr std::int64_t kSeconds = 1797865854;

EventTime At(std::int64_t seconds, std::int64_t nanoseconds) {
  return EventTime(std::chrono::duration_cast<EventTime::duration>(std::chrono::seconds(seconds) +
                                                                    std::chrono::nanoseconds(nanoseconds)));
}

std::string Formatted(EventTime time) {
  std::string out;
  EXPECT_TRUE(AppendRfc3339LocalTime(out, time));
  return out;
}

struct TimeCase {
  const char* name;
  const char* zone;
  std::int64_t nanoseconds;
  const char* expected;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class Rfc3339TimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339TimeTest, FormatsLocalTime) {
  ScopedTimeZone zone(GetParam().zone);
  EXPECT_EQ(Formatted(At(kSeconds, GetParam().nanoseconds)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rfc3339TimeTest,
    ::testing::Values(TimeCase{"UtcWhole", "UTC0", 0, "2026-12-21T15:10:54Z"},
                      TimeCase{"UtcMillis", "UTC0", 120'000'000, "2026-12-21T15:10:54.12Z"},
                      TimeCase{"UtcNanos", "UTC0", 1, "2026-12-21T15:10:54.000000001Z"},
                      TimeCase{"UtcAllDigits", "UTC0", 987'654'321, "2026-12-21T15:10:54.987654321Z"},
                      TimeCase{"ZeroOffsetOtherName", "GMT0", 0, "2026-12-21T15:10:54Z"},
                      TimeCase{"PlusEightWhole", "CST-8", 0, "2026-12-21T23:10:54+08:00"},
                      TimeCase{"PlusEightMillis", "CST-8", 120'000'000, "2026-12-21T23:10:54.12+08:00"},
                      TimeCase{"MinusFiveThirty", "XYZ+5:30", 500'000'000, "2026-12-21T09:40:54.5-05:30"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc3339TimeTest, BeforeTheEpochKeepsTheFractionForward) {
  ScopedTimeZone zone("UTC0");
  // Half a second before the epoch.
  EXPECT_EQ(Formatted(At(0, -500'000'000)), "1969-12-31T23:59:59.5Z");
}

TEST(Rfc3339TimeTest, FirstAndLastTimePoints) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(Formatted(EventTime::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(Formatted(EventTime::max()), "2262-04-11T23:47:16.854775807Z");
}

TEST(Rfc3339TimeTest, YearsOutsideFourDigitsFail) {
  ScopedTimeZone zone("UTC0");
  std::string out;
  EXPECT_TRUE(AppendRfc3339LocalTime(out, -62167219200, 0));  // 0000-01-01T00:00:00Z
  EXPECT_EQ(out, "0000-01-01T00:00:00Z");
  out.clear();
  EXPECT_FALSE(AppendRfc3339LocalTime(out, -62167219201, 0));
  EXPECT_FALSE(AppendRfc3339LocalTime(out, 253402300800, 0));  // 10000-01-01T00:00:00Z
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(AppendRfc3339LocalTime(out, 253402300799, 0));
  EXPECT_EQ(out, "9999-12-31T23:59:59Z");
}

PubSubMessage Record() {
  PubSubMessage record;
  record.UUID = "client-1";
  record.IP = "::1";
  record.Port = "5000";
  record.Vars = "uuid=client-1&a=1";
  return record;
}

TEST(PubSubMessageTest, DataWritesMembersInOrderAllStrings) {
  ScopedTimeZone zone("CST-8");
  PubSubMessage record = Record();
  record.UpdateMessage(platform::MakeBytes("a<b&c \"q\"\n\t\xff"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  record.Time = At(kSeconds, 120'000'000);
  EXPECT_EQ(*record.Data(),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","uuid":"client-1","ip":"::1","port":"5000",)"
            R"("vars":"uuid=client-1\u0026a=1","message":"a\u003cb\u0026c \"q\"\n\t\ufffd",)"
            R"("time":"2026-12-21T23:10:54.12+08:00"})");
}

TEST(PubSubMessageTest, EmptyMessageGivesEmptyString) {
  ScopedTimeZone zone("UTC0");
  PubSubMessage record = Record();
  record.UpdateMessage(platform::MakeBytes(""), "id-1");
  record.Time = At(kSeconds, 0);
  EXPECT_EQ(*record.Data(),
            R"({"id":"id-1","uuid":"client-1","ip":"::1","port":"5000","vars":"uuid=client-1\u0026a=1",)"
            R"("message":"","time":"2026-12-21T15:10:54Z"})");
}

TEST(PubSubMessageTest, UpdateReplacesIdMessageAndTimeOnly) {
  PubSubMessage record = Record();
  const auto before = std::chrono::system_clock::now();
  record.UpdateMessage(platform::MakeBytes("first"), "id-1");
  const auto firstTime = record.Time;
  EXPECT_GE(firstTime, before);
  const platform::Bytes second = platform::MakeBytes("second");
  record.UpdateMessage(second, "id-2");
  EXPECT_EQ(record.ID, "id-2");
  EXPECT_EQ(record.Message, second);  // shared, not copied
  EXPECT_GE(record.Time, firstTime);
  EXPECT_EQ(record.UUID, "client-1");
  EXPECT_EQ(record.IP, "::1");
  EXPECT_EQ(record.Port, "5000");
  EXPECT_EQ(record.Vars, "uuid=client-1&a=1");
}

}  // namespace
}  // namespace wsgate::proxy
