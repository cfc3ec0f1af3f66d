#pragma once
// Reads a JSON array (RFC 8259) for the strings in it: each string element
// decoded, every other element (number, literal, object, nested array)
// passed over and counted. Strict: anything but one well-formed array,
// blanks around it aside, is refused. Pure: any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::platform::json {

struct StringArray {
  std::vector<std::string> strings;  // in order, as UTF-8
  std::size_t others = 0;            // elements that were no string
};

// None when `text` is not one JSON array, or nests deeper than a few levels.
std::optional<StringArray> ReadStringArray(std::string_view text);

}  // namespace wsgate::platform::json
