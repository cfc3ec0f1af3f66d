#pragma once
// The end of a task that nobody awaits: what co_spawn is given in place of
// asio::detached, which drops an exception unseen. Callable on any thread.
#include <exception>
#include <string_view>

namespace wsgate::platform {

// Logs the exception that ended the task named `task`, if one did, and goes
// no further: rethrown into an io_context, it would end that io thread.
void LogEscaped(std::string_view task, std::exception_ptr escaped);

// A co_spawn completion handler that does LogEscaped; `task` names static text.
struct LogIfEscaped {
  std::string_view task;
  void operator()(std::exception_ptr escaped) const { LogEscaped(task, escaped); }
};

}  // namespace wsgate::platform
