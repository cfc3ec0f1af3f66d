#include "proxy/config/settings.h"

#include "proxy/config/setting_table.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace wsgate::proxy {

std::chrono::milliseconds Settings::fcgiTimeout() const { return SettingValue<&Settings::FcgiTimeout>(*this); }
std::size_t Settings::maxMessageBytes() const { return SettingValue<&Settings::MaxMessageBytes>(*this); }
std::size_t Settings::maxRequestBytes() const { return SettingValue<&Settings::MaxRequestBytes>(*this); }
std::size_t Settings::clientQueueBytes() const { return SettingValue<&Settings::ClientQueueBytes>(*this); }
std::size_t Settings::subscriberQueueBytes() const { return SettingValue<&Settings::SubscriberQueueBytes>(*this); }
std::size_t Settings::clientEventBytes() const { return SettingValue<&Settings::ClientEventBytes>(*this); }
std::size_t Settings::maxControlConnections() const {
  return SettingValue<&Settings::MaxControlConnections>(*this);
}
FcgiEvents Settings::fcgiEvents() const { return SettingValue<&Settings::FcgiEventCalls>(*this); }
bool Settings::welcomeMessage() const { return SettingValue<&Settings::WelcomeMessage>(*this); }
bool Settings::fcgiKeepConn() const { return SettingValue<&Settings::FcgiKeepConn>(*this); }
std::size_t Settings::fcgiMaxConns() const { return SettingValue<&Settings::FcgiMaxConns>(*this); }
std::string Settings::clusterName() const { return SettingValue<&Settings::ClusterName>(*this); }
std::size_t Settings::clusterStreamLength() const { return SettingValue<&Settings::ClusterStreamLength>(*this); }
std::chrono::milliseconds Settings::clusterTimeout() const { return SettingValue<&Settings::ClusterTimeout>(*this); }
bool Settings::compression() const { return SettingValue<&Settings::Compression>(*this); }
std::size_t Settings::compressionWindowBits() const { return SettingValue<&Settings::CompressionWindowBits>(*this); }
std::size_t Settings::compressionMinBytes() const { return SettingValue<&Settings::CompressionMinBytes>(*this); }
std::size_t Settings::maxGroupsPerClient() const { return SettingValue<&Settings::MaxGroupsPerClient>(*this); }
bool Settings::fcgiAuthorize() const { return SettingValue<&Settings::FcgiAuthorize>(*this); }
bool Settings::closeReasons() const { return SettingValue<&Settings::CloseReasons>(*this); }
std::size_t Settings::stopSpreadSeconds() const { return SettingValue<&Settings::StopSpreadSeconds>(*this); }
platform::LogLevel Settings::logLevel() const { return SettingValue<&Settings::LogMinLevel>(*this); }
platform::LogFormat Settings::logFormat() const { return SettingValue<&Settings::LogLineFormat>(*this); }

bool Settings::anySet() const {
  return AnySettingRow([this](const auto& row) { return (this->*row.field).has_value(); });
}

namespace {

bool isSet(const Settings& settings, std::string_view element) {
  return AnySettingRow([&](const auto& row) { return row.element == element && (settings.*row.field).has_value(); });
}

}  // namespace

bool IsSettingElement(std::string_view name) {
  return AnySettingRow([name](const auto& row) { return row.element == name; });
}

std::optional<std::string> SetSetting(Settings& settings, std::string_view name, std::string_view value) {
  std::optional<std::string> error = fmt::format("{}: not a setting", name);
  AnySettingRow([&](const auto& row) {
    if (row.element != name) return false;
    typename std::remove_cvref_t<decltype(row)>::Value parsed{};
    error = row.kind.Parse(name, value, parsed);
    if (!error) settings.*row.field = std::move(parsed);
    return true;
  });
  return error;
}

std::string ToString(const Settings& settings) {
  std::vector<std::string> fields;
  ForEachSettingRow([&](const auto& row) {
    const auto& set = settings.*row.field;
    if (!set) return;
    fields.push_back(fmt::format("{}:{}", row.shownAs, row.secret ? std::string("***") : row.kind.Show(*set)));
  });
  return fmt::format("&{{{}}}", fmt::join(fields, " "));
}

std::optional<std::string> CheckSettingPairs(const Settings& settings) {
  std::optional<std::string> error;
  AnySettingRow([&](const auto& row) {
    if (!(settings.*row.field)) return false;
    if (!row.goesWith.empty() && !isSet(settings, row.goesWith)) {
      error = fmt::format("{} is set without {}: {}", row.element, row.goesWith, row.goesWithWhy);
      return true;
    }
    if (!row.excludes.empty() && isSet(settings, row.excludes)) {
      error = fmt::format("{} is set with {}: {}", row.element, row.excludes, row.excludesWhy);
      return true;
    }
    return false;
  });
  return error;
}

}  // namespace wsgate::proxy
