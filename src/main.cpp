#include "platform/logger.h"
#include "proxy/config/command_line.h"
#include "proxy/config/xml_config.h"
#include "proxy/redis/run.h"

#include <iostream>

int main(int argc, char* argv[]) {
  using namespace wsgate::proxy;
  const CommandLine command = ParseCommandLine({argv, argv + argc}, std::cout, std::cerr);
  if (command.finished) return 0;
  if (const LoadedConfig loaded = ParseXmlConfig(command.config_file); !loaded.config) {
    WSGATE_LOG("{}", loaded.error);
    return 1;
  }
  Run();
  return 0;
}
