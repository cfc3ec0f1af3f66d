/*
 * Prints the sections an INFO request selects, walking the available ones rather than the
 * requested names, so a section asked for twice is printed once.
 */
#include "redis/info_text.h"

#include "platform/utf8.h"

#include <algorithm>

namespace wsgate::redis {

namespace {

// One such word anywhere in the list is enough: "server" together with "all" selects every
// section.
bool selectsEverything(const std::vector<std::string>& requested) {
  if (requested.empty()) return true;
  return std::any_of(requested.begin(), requested.end(), [](const std::string& name) {
    const std::string lower = platform::ToLowerUtf8(name);
    return lower == "all" || lower == "default" || lower == "everything";
  });
}

bool isRequested(const InfoSection& section, const std::vector<std::string>& requested) {
  const std::string name = platform::ToLowerUtf8(section.name);
  return std::any_of(requested.begin(), requested.end(),
                     [&](const std::string& wanted) { return platform::ToLowerUtf8(wanted) == name; });
}

}  // namespace

std::string InfoText(const std::vector<InfoSection>& all, const std::vector<std::string>& requested) {
  const bool everything = selectsEverything(requested);
  std::string text;
  for (const InfoSection& section : all) {
    if (!everything && !isRequested(section, requested)) continue;
    // The text is empty only until a first section is printed, so the empty line falls between
    // sections, not before the first or after the last.
    if (!text.empty()) text += "\r\n";
    text += "# " + section.name + "\r\n";
    for (const auto& [field, value] : section.fields) text += field + ":" + value + "\r\n";
  }
  return text;
}

}  // namespace wsgate::redis
