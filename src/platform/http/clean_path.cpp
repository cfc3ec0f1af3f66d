#include "platform/http/clean_path.h"

#include <vector>

namespace wsgate::platform::http {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string clean = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) clean += '/';
    clean.append(segments[i]);
  }
  if (!path.empty() && path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace wsgate::platform::http
