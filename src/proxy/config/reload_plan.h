#pragma once
// What a reload may apply of a configuration read again: the record to run
// with, where every setting that only a restart can change keeps its
// running value, and the elements of those that the file changed. Pure
// functions: safe from any thread.
#include "proxy/config/config.h"

#include <string>
#include <vector>

namespace wsgate::proxy {

struct ReloadPlan {
  ProxyConfig applied;
  // The changed elements that need a restart: the record's own, then the table's in its order.
  std::vector<std::string> needRestart;
};

// `read` with the restart-only values of `running` put back: the listener
// addresses, fcgi_server, and every row of kSettingTable that is not
// reloadable; a switch between TLS and plain HTTP too, since the listener
// is made for one of them.
ReloadPlan PlanReload(const ProxyConfig& running, ProxyConfig read);

}  // namespace wsgate::proxy
