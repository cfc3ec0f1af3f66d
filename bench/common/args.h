// Command-line options of the benchmark tools: "--name value" pairs, every
// option known in advance with its default, so a typo fails loudly.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

namespace bench {

class Args {
 public:
  // defaults: option name (without "--") to default value.
  Args(int argc, char** argv, std::map<std::string, std::string> defaults) : values_(std::move(defaults)) {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg.rfind("--", 0) != 0 || i + 1 >= argc) throw std::invalid_argument("expected --name value, got " + arg);
      auto name = arg.substr(2);
      if (!values_.count(name)) throw std::invalid_argument("unknown option --" + name);
      values_[name] = argv[++i];
    }
  }

  const std::string& text(const std::string& name) const { return values_.at(name); }
  std::int64_t integer(const std::string& name) const { return std::stoll(values_.at(name)); }
  double real(const std::string& name) const { return std::stod(values_.at(name)); }

 private:
  std::map<std::string, std::string> values_;
};

// "host:port" split at the last colon.
struct HostPort {
  std::string host;
  std::string port;
};

inline HostPort split_host_port(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("expected host:port, got " + text);
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace bench
