#pragma once
// The process's command line: -config names the XML file, -version prints
// the version; anything else wrong prints the usage text.
#include <ostream>
#include <string>
#include <vector>

namespace wsgate::proxy {

struct CommandLine {
  // The usage text or the version has been printed; the process ends with 0.
  bool finished = false;
  // Otherwise: the configuration file to load.
  std::string config_file;
};

// Parses the process arguments (the program name first). The usage header and
// the version go to `out`; the option list and parse errors go to `errors`.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments, std::ostream& out,
                             std::ostream& errors);

}  // namespace wsgate::proxy
