#include "proxy/client/connect_groups.h"

#include "platform/json_string_array.h"

namespace wsgate::proxy {

namespace {

// The answer header that names groups to join.
constexpr std::string_view kGroupsHeader = "X-Wsgate-Groups";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

void AddGroupsClaim(ConnectGroups& groups, std::string_view claimJson) {
  std::optional<platform::json::StringArray> array = platform::json::ReadStringArray(claimJson);
  if (!array) {
    ++groups.ignored;
    return;
  }
  groups.ignored += array->others;
  for (std::string& name : array->strings) groups.names.push_back(std::move(name));
}

void AddGroupsHeader(ConnectGroups& groups, const platform::fcgi::CgiHeaders& headers) {
  const std::string* value = platform::fcgi::FindCgiHeader(headers, kGroupsHeader);
  if (!value) return;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view name = trimmed(rest.substr(0, comma));
    if (!name.empty()) groups.names.emplace_back(name);
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace wsgate::proxy
