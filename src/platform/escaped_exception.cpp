#include "platform/escaped_exception.h"

#include "platform/log_text.h"
#include "platform/logger.h"

namespace wsgate::platform {

void LogEscaped(std::string_view task, std::exception_ptr escaped) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& error) {
    WSGATE_LOG(Error, "{} ended by an exception: {}", task, LogText(error.what()));
  } catch (...) {
    WSGATE_LOG(Error, "{} ended by an exception of unknown type", task);
  }
}

}  // namespace wsgate::platform
