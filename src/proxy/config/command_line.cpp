#include "proxy/config/command_line.h"

#include "platform/flags.h"
#include "proxy/config/version.h"

namespace wsgate::proxy {
namespace {

CommandLine usage(const platform::FlagSet& flags, const std::string& program, std::ostream& out,
                  std::ostream& errors) {
  out << "Usage: " << program << " options\nOptions:\n";
  flags.PrintDefaults(errors);
  return {.finished = true, .config_file = {}};
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments, std::ostream& out,
                             std::ostream& errors) {
  std::string optionConfigFile;
  bool version = false;
  platform::FlagSet flags;
  flags.StringVar(&optionConfigFile, "config", "./config.xml", "configure xml file");
  flags.BoolVar(&version, "version", false, "print current version");

  const std::string program = arguments.empty() ? std::string() : arguments.front();
  const std::vector<std::string> options(arguments.begin() + (arguments.empty() ? 0 : 1),
                                         arguments.end());
  if (flags.Parse(options, errors) != platform::FlagSet::Outcome::kParsed ||
      arguments.size() < 2) {
    return usage(flags, program, out, errors);
  }
  if (version) {
    out << kVersion << '\n';
    return {.finished = true, .config_file = {}};
  }
  return {.config_file = optionConfigFile};
}

}  // namespace wsgate::proxy
