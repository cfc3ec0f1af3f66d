#include "proxy/config/forward_headers.h"

#include "proxy/config/config.h"
#include "proxy/utils/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace wsgate::proxy {
namespace {

constexpr std::string_view kSetting = "forward_headers";

// Header names whose variable is not theirs to set.
struct Reserved {
  std::string_view cgiName;
  std::string_view variable;
};
constexpr std::array<Reserved, 3> kReserved{{{"HTTP_CONTENT_LENGTH", "CONTENT_LENGTH"},
                                             {"HTTP_CONTENT_TYPE", "CONTENT_TYPE"},
                                             {"HTTP_PROXY", "HTTP_PROXY"}}};

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string cgiName(std::string_view name) {
  std::string cgi = "HTTP_";
  for (const unsigned char c : name) cgi += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return cgi;
}

}  // namespace

std::optional<std::string> ParseForwardHeaders(std::string_view list, ForwardHeaderList& headers) {
  for (const std::string_view name : SplitCommaList(list)) {
    if (name.empty()) return fmt::format("{}: empty header name in \"{}\"", kSetting, list);
    if (!std::all_of(name.begin(), name.end(), isTokenChar))
      return fmt::format("{}: \"{}\" is not a header name", kSetting, name);
    ForwardHeader header{std::string(name), cgiName(name)};
    for (const Reserved& reserved : kReserved) {
      if (header.cgiName == reserved.cgiName)
        return fmt::format("{}: \"{}\" would shadow {}, which wsgate sets itself", kSetting, name, reserved.variable);
    }
    const auto twice = std::find_if(headers.begin(), headers.end(),
                                    [&](const ForwardHeader& other) { return other.cgiName == header.cgiName; });
    if (twice != headers.end())
      return fmt::format("{}: \"{}\" and \"{}\" are both {}", kSetting, twice->name, name, header.cgiName);
    headers.push_back(std::move(header));
  }
  return std::nullopt;
}

std::optional<std::string> CheckForwardHeaders(const ProxyConfig& config) {
  if (!config.Extra.ForwardHeaders) return std::nullopt;
  for (const ForwardHeader& header : *config.Extra.ForwardHeaders) {
    for (const ProxyParams& param : config.HeaderParams) {
      if (param.Key == header.cgiName)
        return fmt::format("{}: \"{}\" would shadow {}, which header_params sets", kSetting, header.name, param.Key);
    }
  }
  return std::nullopt;
}

}  // namespace wsgate::proxy
