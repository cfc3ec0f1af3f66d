#include "proxy/websocket/origin.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/utf8.h"
#include "proxy/utils/strings.h"

#include <boost/beast/http/field.hpp>


namespace wsgate::proxy {
bool checkOrigin(const OrignList& origins, const platform::http::Exchange& exchange) {
  const auto& request = exchange.request();
  auto field = request.find(boost::beast::http::field::origin);
  const std::string origin =
      platform::ToLowerUtf8(field == request.end() ? std::string_view() : std::string_view(field->value()));
  WSGATE_LOG_PEER(Info, exchange.RemoteAddress(), "client {} Origin={} request websocket server",
                  exchange.RemoteAddress(), platform::LogText(origin));
  if (InStringArray("*", origins)) return true;
  return InStringArray(origin, origins);
}

}  // namespace wsgate::proxy
