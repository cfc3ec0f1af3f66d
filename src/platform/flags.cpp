#include "platform/flags.h"

#include "platform/utf8.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace wsgate::platform {
namespace {

// Accepted spellings of a boolean value.
constexpr std::array<std::string_view, 6> kTrueForms = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::array<std::string_view, 6> kFalseForms = {"0", "f", "F", "FALSE", "false", "False"};

bool IsOneOf(std::string_view value, const std::array<std::string_view, 6>& forms) {
  for (const auto form : forms) {
    if (value == form) return true;
  }
  return false;
}

}  // namespace

std::string QuoteText(const std::string& text) {
  std::string quoted = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      std::size_t length;
      const char32_t code_point = DecodeUtf8(text, pos, length);
      if (code_point == kInvalidUtf8) {
        quoted += fmt::format("\\x{:02x}", byte);
      } else if (code_point < 0xA0) {  // C1 control characters
        quoted += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code_point));
      } else {
        quoted.append(text, pos, length);
      }
      pos += length;
      continue;
    }
    switch (byte) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\a': quoted += "\\a"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\v': quoted += "\\v"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          quoted += fmt::format("\\x{:02x}", byte);
        } else {
          quoted += static_cast<char>(byte);
        }
    }
    ++pos;
  }
  quoted += '"';
  return quoted;
}

void FlagSet::StringVar(std::string* target, const std::string& name, std::string default_value,
                        std::string usage) {
  *target = default_value;
  options_[name] = Option{.text = target,
                          .default_text = QuoteText(default_value),
                          .default_is_zero = default_value.empty(),
                          .usage = std::move(usage)};
}

void FlagSet::BoolVar(bool* target, const std::string& name, bool default_value,
                      std::string usage) {
  *target = default_value;
  options_[name] = Option{.boolean = target,
                          .default_text = default_value ? "true" : "false",
                          .default_is_zero = !default_value,
                          .usage = std::move(usage)};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& arguments, std::ostream& errors) {
  const auto fail = [&](const std::string& line) {
    errors << line << '\n';
    return Outcome::kError;
  };
  for (std::size_t next = 0; next < arguments.size();) {
    const std::string& argument = arguments[next];
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t hyphens = 1;
    if (argument[1] == '-') {
      if (argument.size() == 2) break;  // "--" ends the options
      hyphens = 2;
    }
    std::string name = argument.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + argument);
    }
    ++next;
    // The value after "="; the name cannot start with it (checked above).
    bool has_value = false;
    std::string value;
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      has_value = true;
    }

    const auto found = options_.find(name);
    if (found == options_.end()) {
      if (name == "help" || name == "h") return Outcome::kHelp;
      return fail("flag provided but not defined: -" + name);
    }
    const Option& option = found->second;
    if (option.boolean) {
      if (!has_value || IsOneOf(value, kTrueForms)) {
        *option.boolean = true;
      } else if (IsOneOf(value, kFalseForms)) {
        *option.boolean = false;
      } else {
        const std::string quoted = QuoteText(value);
        return fail(fmt::format("invalid boolean value {} for -{}: parsing {}: invalid syntax",
                                quoted, name, quoted));
      }
      continue;
    }
    if (!has_value) {
      if (next == arguments.size()) return fail("flag needs an argument: -" + name);
      value = arguments[next++];
    }
    *option.text = std::move(value);
  }
  return Outcome::kParsed;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, option] : options_) {
    out << "  -" << name;
    if (option.text) out << " string";
    out << "\n    \t" << option.usage;
    if (!option.default_is_zero) out << " (default " << option.default_text << ")";
    out << '\n';
  }
}

}  // namespace wsgate::platform
