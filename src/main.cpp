#include "platform/logger.h"
#include "proxy/config/command_line.h"
#include "proxy/config/xml_config.h"
#include "proxy/run.h"

#include <csignal>
#include <iostream>

int main(int argc, char* argv[]) {
  using namespace wsgate::proxy;
  // A reader of standard output that went away, or a log file at its size
  // limit, must not end the service; a failed log write is dropped instead.
  // A hangup or a user signal is ignored until the service runs, which then
  // logs each one.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  for (int ignored : {SIGHUP, SIGUSR1, SIGUSR2}) std::signal(ignored, SIG_IGN);
  const CommandLine command = ParseCommandLine({argv, argv + argc}, std::cout, std::cerr);
  if (command.finished) return 0;
  const LoadedConfig loaded = ParseXmlConfig(command.config_file);
  if (!loaded.config) {
    WSGATE_LOG(Error, "{}", loaded.error);
    return 1;
  }
  return Run(*loaded.config, command.config_file);
}
