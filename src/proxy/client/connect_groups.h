#pragma once
// The groups a client is to join as it connects: named by its token's
// `groups` claim and by the X-Wsgate-Groups header of the application's
// authorize and connect answers. Only collected here; the group table
// bounds them as it joins them. Plain values: one thread at a time.
#include "platform/fcgi/cgi_header.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

struct ConnectGroups {
  std::vector<std::string> names;
  // Entries that named no group (a claim element that is no string).
  std::size_t ignored = 0;

  bool empty() const { return names.empty() && ignored == 0; }
};

// Adds the strings of the `groups` claim, given as its JSON; a claim that
// is no array counts as one ignored entry.
void AddGroupsClaim(ConnectGroups& groups, std::string_view claimJson);
// Adds the names of an answer's X-Wsgate-Groups header, comma-separated,
// blanks around each trimmed, empty ones passed over.
void AddGroupsHeader(ConnectGroups& groups, const platform::fcgi::CgiHeaders& headers);

}  // namespace wsgate::proxy
