#include "platform/json_log_formatter.h"

#include "platform/logger.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using namespace std::string_literals;
using wsgate::platform::JsonLogFormatter;
using wsgate::platform::LogLevel;
using wsgate::platform::LogSubject;
using wsgate::platform::LogTime;

void setZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// 2023-11-14T22:13:20.123 UTC
const system_clock::time_point kTime = system_clock::time_point(seconds(1'700'000'000)) + milliseconds(123);

spdlog::details::log_msg messageOf(std::string_view payload, spdlog::level::level_enum level = spdlog::level::info,
                                   spdlog::source_loc source = {"/src/proxy/config/xml_config.cpp", 72, ""}) {
  spdlog::details::log_msg message(source, "wsgate", level, spdlog::string_view_t(payload.data(), payload.size()));
  message.time = kTime;
  return message;
}

struct LineCase {
  std::string name;
  std::string payload;
  std::optional<LogSubject> subject;
  std::string expected;  // the line after its time member
};

TEST(JsonLogFormatter, OneObjectPerLineWithTheTextAndItsSubject) {
  setZone("UTC");
  const std::string longUuid(5000, 'u');
  const std::vector<LineCase> cases = {
      {"no subject", "read config &{X:1}", std::nullopt,
       R"("level":"info","source":"xml_config.cpp:72","msg":"read config \u0026{X:1}"})"},
      {"a client", "client 127.0.0.1:5[u1] disconnected", LogSubject{"127.0.0.1:5", "u1"},
       R"("level":"info","source":"xml_config.cpp:72","msg":"client 127.0.0.1:5[u1] disconnected",)"
       R"("client":"127.0.0.1:5","uuid":"u1"})"},
      {"a control connection", "client closed [::1]:7", LogSubject{"[::1]:7", ""},
       R"("level":"info","source":"xml_config.cpp:72","msg":"client closed [::1]:7","client":"[::1]:7"})"},
      {"control bytes, quotes, invalid UTF-8 and a line separator in the message",
       "a\"\\\x01\n\x7f\xff\xe2\x80\xa8z", std::nullopt,
       R"("level":"info","source":"xml_config.cpp:72","msg":"a\"\\\u0001\n)"
       "\x7f"
       R"(\ufffd\u2028z"})"},
      {"a hostile id is shown as the text form shows it", "x", LogSubject{"1.2.3.4:5", "u\n\"\xff"},
       R"("level":"info","source":"xml_config.cpp:72","msg":"x","client":"1.2.3.4:5","uuid":"u\\n\"\\xff"})"},
      {"a long id is cut as the text form cuts it", "x", LogSubject{"1.2.3.4:5", longUuid},
       R"("level":"info","source":"xml_config.cpp:72","msg":"x","client":"1.2.3.4:5","uuid":")" +
           std::string(4096, 'u') + R"x(...(5000 bytes)"})x"},
      {"an empty message", "", std::nullopt, R"("level":"info","source":"xml_config.cpp:72","msg":""})"},
  };
  JsonLogFormatter formatter;
  for (const LineCase& c : cases) {
    std::string line;
    formatter.Write(line, messageOf(c.payload), c.subject ? &*c.subject : nullptr);
    EXPECT_EQ(line, R"({"time":"2023-11-14T22:13:20.123+00:00",)" + c.expected + "\n") << c.name;
  }
}

TEST(JsonLogFormatter, LevelsAndSources) {
  setZone("UTC");
  struct Case {
    spdlog::level::level_enum level;
    spdlog::source_loc source;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {spdlog::level::trace, {"a.cpp", 1, ""}, R"("level":"debug","source":"a.cpp:1")"},
      {spdlog::level::debug, {"/x/y/b.cpp", 22, ""}, R"("level":"debug","source":"b.cpp:22")"},
      {spdlog::level::warn, {"c.cpp", 333, ""}, R"("level":"warn","source":"c.cpp:333")"},
      {spdlog::level::err, {"d.cpp", 4, ""}, R"("level":"error","source":"d.cpp:4")"},
      {spdlog::level::critical, {"e.cpp", 5, ""}, R"("level":"error","source":"e.cpp:5")"},
      {spdlog::level::info, {}, R"("level":"info","source":"")"},
  };
  JsonLogFormatter formatter;
  for (const Case& c : cases) {
    std::string line;
    formatter.Write(line, messageOf("m", c.level, c.source), nullptr);
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
  }
}

TEST(LogTime, MillisecondsAndANumericOffset) {
  struct Case {
    const char* zone;
    system_clock::time_point time;
    std::string text;
  };
  const system_clock::time_point epoch{};
  const std::vector<Case> cases = {
      {"UTC", kTime, "2023-11-14T22:13:20.123+00:00"},
      {"UTC", epoch, "1970-01-01T00:00:00.000+00:00"},
      {"UTC", epoch - milliseconds(1), "1969-12-31T23:59:59.999+00:00"},
      {"UTC", epoch + microseconds(999), "1970-01-01T00:00:00.000+00:00"},
      {"IST-5:30", kTime, "2023-11-15T03:43:20.123+05:30"},
      {"NST+3:30", kTime, "2023-11-14T18:43:20.123-03:30"},
      // Seconds of an offset are not written.
      {"ODD-0:30:15", epoch, "1970-01-01T00:30:15.000+00:30"},
  };
  for (const Case& c : cases) {
    setZone(c.zone);
    LogTime time;
    std::string out = ">";
    time.Append(out, c.time);
    EXPECT_EQ(out, ">" + c.text) << c.zone;
  }
}

TEST(LogTime, TheSameSecondAndTheNextFromOneObject) {
  setZone("UTC");
  LogTime time;
  std::string out;
  time.Append(out, kTime);
  time.Append(out, kTime + milliseconds(500));
  time.Append(out, kTime + milliseconds(877));
  time.Append(out, kTime + milliseconds(877) + hours(1));
  EXPECT_EQ(out,
            "2023-11-14T22:13:20.123+00:00"
            "2023-11-14T22:13:20.623+00:00"
            "2023-11-14T22:13:21.000+00:00"
            "2023-11-14T23:13:21.000+00:00");
}

// The logger's lines in JSON while one of these lives. One thread at a time:
// the logger's sink list is not guarded.
class JsonCapture {
 public:
  JsonCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_formatter(std::make_unique<JsonLogFormatter>());
    wsgate::platform::Logger().sinks().push_back(sink_);
  }
  ~JsonCapture() {
    auto& sinks = wsgate::platform::Logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    wsgate::platform::SetLogLevel(LogLevel::Debug);
  }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The source field of the line logged on the line before.
#define SOURCE_ABOVE "\"source\":\"json_log_formatter_test.cpp:" + std::to_string(__LINE__ - 1) + "\""

TEST(Logger, TheSubjectOfALineReachesItsJsonAndNoOtherLine) {
  setZone("UTC");
  JsonCapture capture;
  const std::string address = "127.0.0.1:9";
  WSGATE_LOG_CLIENT(Warn, address, "u\x01", "client {}[{}] said {}", address, "u", 42);
  const std::string clientSource = SOURCE_ABOVE;
  WSGATE_LOG(Info, "plain {}", 1);
  const std::string plainSource = SOURCE_ABOVE;
  WSGATE_LOG_PEER(Info, "[::1]:7", "closed");
  const std::string text = capture.Text();
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(lines[0].find(R"("level":"warn",)" + clientSource +
                          R"(,"msg":"client 127.0.0.1:9[u] said 42","client":"127.0.0.1:9","uuid":"u\\x01"})"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"info",)" + plainSource + R"(,"msg":"plain 1"})"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(R"("msg":"closed","client":"[::1]:7"})"), std::string::npos) << lines[2];
  // Once written, the subject is no line's.
  EXPECT_EQ(wsgate::platform::SubjectOf("closed"), nullptr);
}

TEST(Logger, ALineBelowTheLevelIsNeitherFormattedNorAreItsArgumentsEvaluated) {
  JsonCapture capture;
  int evaluated = 0;
  const auto counted = [&evaluated] {
    ++evaluated;
    return std::string("arg");
  };
  wsgate::platform::SetLogLevel(LogLevel::Warn);
  EXPECT_FALSE(wsgate::platform::LogEnabled(LogLevel::Info));
  EXPECT_TRUE(wsgate::platform::LogEnabled(LogLevel::Error));
  WSGATE_LOG(Debug, "{}", counted());
  WSGATE_LOG(Info, "{}", counted());
  WSGATE_LOG_CLIENT(Info, counted(), counted(), "{}", counted());
  WSGATE_LOG_PEER(Debug, counted(), "{}", counted());
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(capture.Text(), "");
  WSGATE_LOG(Warn, "{}", counted());
  WSGATE_LOG_CLIENT(Error, counted(), counted(), "{}", counted());
  EXPECT_EQ(evaluated, 4);
  const std::string written = capture.Text();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
  // An if and its else around a line keep their meaning.
  bool elseTaken = false;
  if (evaluated == 0)
    WSGATE_LOG(Error, "not here");
  else
    elseTaken = true;
  EXPECT_TRUE(elseTaken);
}

TEST(Logger, ThreadsWritingAboutTheirOwnClientsWhileTheLevelChangesKeepEachSubjectOnItsLine) {
  JsonCapture capture;
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string address = "10.0.0." + std::to_string(t) + ":1";
      for (int i = 0; i < kLines; ++i) {
        WSGATE_LOG_CLIENT(Warn, address, std::to_string(t), "client {}[{}] line {}", address, t, i);
        WSGATE_LOG(Warn, "no one {}", i);
      }
    });
  }
  std::thread flipper([] {
    for (int i = 0; i < 500; ++i) wsgate::platform::SetLogLevel(i % 2 ? LogLevel::Error : LogLevel::Debug);
    wsgate::platform::SetLogLevel(LogLevel::Debug);
  });
  for (auto& writer : writers) writer.join();
  flipper.join();
  const std::regex about(R"re(.*"msg":"client 10\.0\.0\.(\d):1\[(\d)\] line \d+","client":"10\.0\.0\.(\d):1","uuid":"(\d)"\})re");
  const std::regex plain(R"re(.*"msg":"no one \d+"\})re");
  std::istringstream lines(capture.Text());
  std::size_t seen = 0;
  for (std::string line; std::getline(lines, line); ++seen) {
    std::smatch parts;
    if (std::regex_match(line, parts, about)) {
      EXPECT_TRUE(parts[1] == parts[2] && parts[1] == parts[3] && parts[1] == parts[4]) << line;
    } else {
      EXPECT_TRUE(std::regex_match(line, plain)) << line;
    }
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
