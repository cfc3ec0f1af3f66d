#pragma once
// The query of an upgrade request: pairs separated by "&" or ";", key and
// value split at the first "=", both percent-decoded with "+" as a blank.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

struct ParsedQuery {
  QueryValues values;                 // every pair that decoded, values in order of appearance
  std::optional<std::string> error;   // the first malformed escape, e.g. invalid URL escape "%zz"
};

ParsedQuery ParseQuery(std::string_view raw);

// `raw` without the pairs whose decoded key is `key`, the others as they
// were; `raw` itself when it has none.
std::string WithoutQueryKey(std::string_view raw, std::string_view key);

// The first value of `key`, or an empty text.
std::string FirstQueryValue(const QueryValues& values, std::string_view key);

// The query a client's calls and events carry: its own raw query, then
// `configured` (query_string) after "&".
std::string FinalQuery(const std::string& rawQuery, const std::string& configured);

}  // namespace wsgate::proxy
