#pragma once
// One membership of a group, as the nodes of a cluster tell each other: a
// plain value.
#include <compare>
#include <string>

namespace wsgate::proxy {

struct GroupMembership {
  std::string group;
  std::string uuid;  // the member's client id
  bool operator==(const GroupMembership&) const = default;
  auto operator<=>(const GroupMembership&) const = default;
};

}  // namespace wsgate::proxy
