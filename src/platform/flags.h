#pragma once
// A command-line option parser with text and boolean options.
//
// Rules: arguments are scanned left to right; scanning stops at the first
// argument that does not begin with a hyphen, at a lone "-", and after "--"
// (which is consumed). An option has one or two leading hyphens; its value
// follows after "=" or, for a text option, as the next argument. A boolean
// option takes a value only after "=". The last occurrence of an option wins.
// "-h" and "-help" ask for help unless options of those names are defined.
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace wsgate::platform {

class FlagSet {
 public:
  enum class Outcome {
    kParsed,  // every option was applied
    kHelp,    // -h or -help was given
    kError,   // a bad argument; its error line has been written
  };

  // Registers an option. `target` receives the default now and the parsed
  // value later; it must outlive the FlagSet.
  void StringVar(std::string* target, const std::string& name, std::string default_value,
                 std::string usage);
  void BoolVar(bool* target, const std::string& name, bool default_value, std::string usage);

  // Parses the arguments that follow the program name. On kError one line
  // such as "flag provided but not defined: -x" has been written to `errors`.
  Outcome Parse(const std::vector<std::string>& arguments, std::ostream& errors);

  // Writes the option list, ordered by name: per option "  -name [string]"
  // and then "    \t" with the usage text and, when it is not the type's
  // zero value, the default.
  void PrintDefaults(std::ostream& out) const;

 private:
  struct Option {
    std::string* text = nullptr;  // exactly one of text and boolean is set
    bool* boolean = nullptr;
    std::string default_text;     // the default, as PrintDefaults shows it
    bool default_is_zero = true;
    std::string usage;
  };

  std::map<std::string, Option> options_;
};

// Quotes a text with escapes for control characters, quotes, backslashes and
// bytes that are not valid UTF-8, the way error lines show values.
std::string QuoteText(const std::string& text);

}  // namespace wsgate::platform
