/*
 * Asks the system for a file's status, without opening the file, and returns either its size or an
 * error text.
 */
#include "proxy/utils/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace wsgate::proxy {

FileSize GetFileSize(const std::string& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    return {.error = fmt::format("stat {}: {}", file,
                                 std::error_code(errno, std::generic_category()).message())};
  }
  // stat succeeds on a directory too, so it is ruled out before st_size is used.
  if (S_ISDIR(status.st_mode)) return {.error = fmt::format("target file {} is not file", file)};
  return {.size = static_cast<std::int64_t>(status.st_size), .error = {}};
}

}  // namespace wsgate::proxy
