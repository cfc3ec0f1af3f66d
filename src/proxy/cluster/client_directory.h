#pragma once
// Which other node holds which client UUID, as their announcements say:
// kept current by the registrations and departures every node announces on
// the stream for all, filled by the rosters a node sends when asked, and
// cleaned of a node once it is gone. Lets a message for one client go to
// the one node that holds it, and nowhere when none does.
// Pure; on the cluster node's strand only.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wsgate::proxy {

class ClientDirectory {
 public:
  // `node` holds `uuid` now, in place of any other.
  void Hold(const std::string& uuid, std::string_view node);
  // `node` no longer holds `uuid`; a later holder stays.
  void Release(const std::string& uuid, std::string_view node);
  // Forgets every UUID of the nodes not in `live`.
  void KeepOnly(const std::vector<std::string>& live);
  // The node holding `uuid`, or null.
  const std::string* Holder(const std::string& uuid) const;
  std::size_t Size() const { return holders_.size(); }

 private:
  std::unordered_map<std::string, std::string> holders_;  // UUID -> node
};

}  // namespace wsgate::proxy
