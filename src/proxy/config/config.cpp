#include "proxy/config/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace wsgate::proxy {

std::string ToString(const ProxyConfig& config) {
  std::vector<std::string> params;
  params.reserve(config.HeaderParams.size());
  for (const ProxyParams& param : config.HeaderParams) {
    params.push_back(fmt::format("{{Key:{} Value:{}}}", param.Key, param.Value));
  }
  return fmt::format(
      "&{{AdminServerAddress:{} HttpServerAddress:{} FcgiServerAddress:{} ScriptFileName:{} "
      "QueryString:{} HeaderParams:[{}] Origins:[{}]}}",
      config.AdminServerAddress, config.HttpServerAddress, config.FcgiServerAddress,
      config.ScriptFileName, config.QueryString, fmt::join(params, " "),
      fmt::join(config.Origins, " "));
}

}  // namespace wsgate::proxy
