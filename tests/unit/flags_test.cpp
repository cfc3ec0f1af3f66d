#include "platform/flags.h"
#include "proxy/config/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using wsgate::proxy::CommandLine;
using wsgate::proxy::ParseCommandLine;

const std::string kUsageOut = "Usage: wsgate options\nOptions:\n";
const std::string kUsageErr =
    "  -config string\n"
    "    \tconfigure xml file (default \"./config.xml\")\n"
    "  -version\n"
    "    \tprint current version\n";
const std::string kVersionOut = "0.0.6\n";

struct Case {
  std::vector<std::string> options;  // after the program name "wsgate"
  std::string out;
  std::string err;
  // Set when the configuration is to be loaded; otherwise the process ends with 0.
  std::optional<std::string> config_file;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "wsgate";
  for (const auto& option : c.options) *os << " [" << option << "]";
}

class CommandLineTest : public testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, PrintsAndDecides) {
  const Case& c = GetParam();
  std::vector<std::string> arguments{"wsgate"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  std::ostringstream out;
  std::ostringstream err;
  const CommandLine command = ParseCommandLine(arguments, out, err);
  EXPECT_EQ(out.str(), c.out);
  EXPECT_EQ(err.str(), c.err);
  EXPECT_EQ(command.finished, !c.config_file.has_value());
  if (c.config_file) {
    EXPECT_EQ(command.config_file, *c.config_file);
  }
}

Case Usage(std::vector<std::string> options, const std::string& error_line = "") {
  return {std::move(options), kUsageOut, error_line.empty() ? kUsageErr : error_line + "\n" + kUsageErr,
          std::nullopt};
}
Case Version(std::vector<std::string> options) {
  return {std::move(options), kVersionOut, "", std::nullopt};
}
Case Load(std::vector<std::string> options, const std::string& path) {
  return {std::move(options), "", "", path};
}

INSTANTIATE_TEST_SUITE_P(
    Usage, CommandLineTest,
    testing::Values(
        // No arguments at all: usage, even though a default path exists.
        Usage({}), Usage({"-h"}), Usage({"-help"}), Usage({"--help"}), Usage({"--h"}),
        Usage({"-h=1"}), Usage({"-config=a.xml", "-help", "-x"}),
        Usage({"-x"}, "flag provided but not defined: -x"),
        Usage({"--x=1"}, "flag provided but not defined: -x"),
        Usage({"-c", "a.xml"}, "flag provided but not defined: -c"),
        Usage({"-Config=a.xml"}, "flag provided but not defined: -Config"),
        Usage({"-config"}, "flag needs an argument: -config"),
        Usage({"-version", "--config"}, "flag needs an argument: -config"),
        Usage({"---config=a"}, "bad flag syntax: ---config=a"),
        Usage({"-=x"}, "bad flag syntax: -=x"), Usage({"--="}, "bad flag syntax: --="),
        Usage({"-version=yes"},
              "invalid boolean value \"yes\" for -version: parsing \"yes\": invalid syntax"),
        Usage({"-version="}, "invalid boolean value \"\" for -version: parsing \"\": invalid syntax"),
        Usage({"-version=\x01\""},
              "invalid boolean value \"\\x01\\\"\" for -version: parsing \"\\x01\\\"\": invalid syntax"),
        // Parsing comes first: an error after -version still prints the usage.
        Usage({"-version", "-x"}, "flag provided but not defined: -x")));

INSTANTIATE_TEST_SUITE_P(
    Version, CommandLineTest,
    testing::Values(Version({"-version"}), Version({"--version"}),
                    Version({"-version", "-config", "/missing/config.xml"}),
                    Version({"-config", "/missing/config.xml", "-version"}),
                    Version({"-version=1"}), Version({"-version=t"}), Version({"-version=T"}),
                    Version({"-version=TRUE"}), Version({"-version=true"}),
                    Version({"-version=True"}),
                    Version({"-version=false", "-version"}),
                    // A boolean takes no separate value: "false" ends the scan.
                    Version({"-version", "false"}), Version({"-version", "x", "-bogus"})));

INSTANTIATE_TEST_SUITE_P(
    Load, CommandLineTest,
    testing::Values(
        Load({"-version=false"}, "./config.xml"), Load({"-version=0"}, "./config.xml"),
        Load({"-version=f"}, "./config.xml"), Load({"-version=F"}, "./config.xml"),
        Load({"-version=FALSE"}, "./config.xml"), Load({"-version=False"}, "./config.xml"),
        Load({"-version", "-version=false"}, "./config.xml"),
        Load({"-config", "a.xml"}, "a.xml"), Load({"--config", "a.xml"}, "a.xml"),
        Load({"-config=a.xml"}, "a.xml"), Load({"--config=a=b"}, "a=b"),
        Load({"-config="}, ""), Load({"-config", ""}, ""),
        // The next argument is the value even when it looks like an option.
        Load({"-config", "-version"}, "-version"),
        Load({"-config=a.xml", "-config", "b.xml"}, "b.xml"),
        // Scanning stops at the first non-option, a lone "-" and after "--".
        Load({"x"}, "./config.xml"), Load({"x", "-version"}, "./config.xml"),
        Load({"-config=a.xml", "x", "-config=b.xml"}, "a.xml"), Load({"-", "-version"}, "./config.xml"),
        Load({"--", "-version"}, "./config.xml"), Load({"--", "-x"}, "./config.xml")));

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_TRUE(ParseCommandLine({"./build/release/wsgate"}, out, err).finished);
  EXPECT_EQ(out.str(), "Usage: ./build/release/wsgate options\nOptions:\n");
  EXPECT_EQ(err.str(), kUsageErr);
}

TEST(FlagSet, DefaultsShowOnlyWhenNotZero) {
  using wsgate::platform::FlagSet;
  std::string empty_text;
  std::string text;
  bool off = false;
  bool on = false;
  FlagSet flags;
  flags.StringVar(&text, "b_text", "x\ty", "text usage");
  flags.BoolVar(&on, "a_on", true, "on usage");
  flags.StringVar(&empty_text, "d_empty", "", "empty usage");
  flags.BoolVar(&off, "c_off", false, "off usage");
  EXPECT_EQ(text, "x\ty");
  EXPECT_TRUE(on);
  std::ostringstream out;
  flags.PrintDefaults(out);
  EXPECT_EQ(out.str(),
            "  -a_on\n    \ton usage (default true)\n"
            "  -b_text string\n    \ttext usage (default \"x\\ty\")\n"
            "  -c_off\n    \toff usage\n"
            "  -d_empty string\n    \tempty usage\n");
}

TEST(QuoteText, EscapesWhatIsNotPrintable) {
  using wsgate::platform::QuoteText;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"./config.xml", "\"./config.xml\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xc3\xa9" "cole \xe2\x82\xac", "\"\xc3\xa9" "cole \xe2\x82\xac\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(QuoteText(text), quoted) << text;
}

}  // namespace
