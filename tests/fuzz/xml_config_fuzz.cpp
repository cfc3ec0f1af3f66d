// The configuration decoder on arbitrary document bytes: it must return, and
// what it accepted (the names of the elements it ignored too) must be UTF-8
// text that prints.
#include "fuzz_check.h"
#include "proxy/config/xml_decode.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wsgate;
  proxy::ProxyConfig config;
  std::vector<std::string> ignored;
  const std::string error =
      proxy::DecodeXmlConfig(std::string_view(reinterpret_cast<const char*>(data), size), config, &ignored);
  if (!error.empty()) return 0;
  for (const std::string& name : ignored) {
    fuzz::Require(!name.empty() && !proxy::IsSettingElement(name), "a known or empty element was reported ignored");
  }
  // expat hands on UTF-8 only, and origins are lower-cased into UTF-8.
  std::vector<const std::string*> texts = {&config.AdminServerAddress, &config.HttpServerAddress,
                                           &config.FcgiServerAddress, &config.ScriptFileName, &config.QueryString};
  for (const auto& param : config.HeaderParams) texts.insert(texts.end(), {&param.Key, &param.Value});
  for (const auto& origin : config.Origins) texts.push_back(&origin);
  for (const auto& name : ignored) texts.push_back(&name);
  for (const std::string* text : texts) fuzz::Require(fuzz::IsValidUtf8(*text), "decoded text is not valid UTF-8");
  fuzz::Require(!proxy::ToString(config).empty(), "record printed empty");
  return 0;
}
