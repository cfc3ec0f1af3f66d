#pragma once
// File helpers for the start-up code.
#include <cstdint>
#include <string>

namespace wsgate::proxy {

// GetFileSize's outcome: `error` is empty on success.
struct FileSize {
  std::int64_t size = 0;
  std::string error;
};

// The size of a file that is not a directory (symbolic links are followed).
// Errors: "stat PATH: REASON" when the status cannot be read, and
// "target file PATH is not file" for a directory.
FileSize GetFileSize(const std::string& file);

}  // namespace wsgate::proxy
