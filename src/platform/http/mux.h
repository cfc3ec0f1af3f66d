#pragma once
// Routing by path: a pattern ending in "/" matches every path below it, any
// other pattern only itself; the longest match wins. Paths that are not in
// clean form are redirected (301) to their clean form first.
#include "platform/http/server.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wsgate::platform::http {

class Mux {
 public:
  void Handle(std::string pattern, Handler handler);
  // The handler of the server: routes each request of an exchange.
  boost::asio::awaitable<void> Serve(Exchange& exchange) const;

 private:
  const Handler* match(std::string_view path) const;
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The path and the query of a request target ("/a/b?x=1" gives "/a/b" and "x=1");
// a fragment is not part of the query.
std::string_view TargetPath(std::string_view target);
std::string_view TargetQuery(std::string_view target);

}  // namespace wsgate::platform::http
