#pragma once
// The canonical form of a URL path, for the permanent redirect of paths that
// hold empty, "." or ".." segments.
#include <string>
#include <string_view>

namespace wsgate::platform::http {

// Rooted, without empty, "." or ".." segments; a trailing slash is kept.
std::string CleanPath(std::string_view path);

}  // namespace wsgate::platform::http
