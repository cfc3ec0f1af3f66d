#include "proxy/cluster/client_directory.h"

#include <algorithm>

namespace wsgate::proxy {

void ClientDirectory::Hold(const std::string& uuid, std::string_view node) { holders_[uuid] = node; }

void ClientDirectory::Release(const std::string& uuid, std::string_view node) {
  const auto it = holders_.find(uuid);
  if (it != holders_.end() && it->second == node) holders_.erase(it);
}

void ClientDirectory::KeepOnly(const std::vector<std::string>& live) {
  std::erase_if(holders_, [&live](const auto& entry) {
    return std::find(live.begin(), live.end(), entry.second) == live.end();
  });
}

const std::string* ClientDirectory::Holder(const std::string& uuid) const {
  const auto it = holders_.find(uuid);
  return it == holders_.end() ? nullptr : &it->second;
}

}  // namespace wsgate::proxy
