#pragma once
// The text INFO answers: "# Section" headers with "field:value" lines, CR LF
// at every line end and an empty line between sections, as redis-server
// writes it, so that client libraries parse it as they parse redis-server's.
#include <string>
#include <utility>
#include <vector>

namespace wsgate::redis {

struct InfoSection {
  std::string name;  // as the header shows it, "Server"
  std::vector<std::pair<std::string, std::string>> fields;
};

// The sections of `all` that `requested` names, case-insensitively, in the
// order of `all`; none requested, or "all", "default" or "everything",
// selects every section. Names that match no section select nothing.
std::string InfoText(const std::vector<InfoSection>& all, const std::vector<std::string>& requested);

}  // namespace wsgate::redis
