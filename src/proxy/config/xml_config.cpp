#include "proxy/config/xml_config.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/config/xml_decode.h"
#include "proxy/utils/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace wsgate::proxy {
namespace {

constexpr const char* kNotFound = "not found configure xml file";

std::string SystemError(std::string_view operation, const std::string& path) {
  return fmt::format("{} {}: {}", operation, path,
                     std::error_code(errno, std::generic_category()).message());
}

// Closes the file on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> CheckConfig(const ProxyConfig& config) {
  if (auto error = CheckForwardHeaders(config)) return error;
  if (auto error = CheckSettingPairs(config.Extra)) return error;
  if (config.Extra.fcgiAuthorize() && (config.FcgiServerAddress.empty() || config.ScriptFileName.empty()))
    return "fcgi_authorize is set without fcgi_server and script_filename: the application is asked through them";
  return CheckTokenSettings(config.Extra);
}

void ApplyLogSettings(const Settings& settings) {
  platform::SetLogLevel(settings.logLevel());
  platform::SetLogFormat(settings.logFormat());
}

LoadedConfig ParseXmlConfig(const std::string& path) {
  const auto fail = [](std::string error) { return LoadedConfig{.config = std::nullopt, .error = std::move(error)}; };
  if (path.empty()) return fail(kNotFound);
  const FileSize file_size = GetFileSize(path);
  if (!file_size.error.empty() || file_size.size == 0) return fail(kNotFound);
  if (file_size.size > kMaxConfigFileBytes) {
    return fail(fmt::format("configure xml file {} is {} bytes, more than the {} taken", path, file_size.size,
                            kMaxConfigFileBytes));
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(SystemError("open", path));
  const FileDescriptor file(fd);

  ProxyConfig config;
  // One read of exactly the size found: a file that changed size meanwhile is an error.
  std::string document(static_cast<std::size_t>(file_size.size), '\0');
  ssize_t got;
  do {
    got = ::read(file.get(), document.data(), document.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(SystemError("read", path));
  if (got != file_size.size) {
    return fail(fmt::format("expect read configure xml file size {} but result is {}",
                            file_size.size, got));
  }
  std::vector<std::string> ignored;
  if (std::string error = DecodeXmlConfig(document, config, &ignored); !error.empty()) {
    return fail(std::move(error));
  }
  if (auto error = CheckConfig(config)) return fail(std::move(*error));
  ApplyLogSettings(config.Extra);
  WSGATE_LOG(Info, "read config {}", ToString(config));
  if (config.Extra.anySet()) WSGATE_LOG(Info, "read settings {}", ToString(config.Extra));
  for (const std::string& name : ignored) {
    WSGATE_LOG(Warn, "unknown configuration element \"{}\" ignored", platform::LogText(name));
  }
  return {.config = std::move(config), .error = {}};
}

}  // namespace wsgate::proxy
