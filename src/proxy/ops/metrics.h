#pragma once
// The Prometheus text exposition of one gateway. The figures are read at
// scrape time from the counters INFO reads too, so the hot paths keep
// counting with one relaxed increment and both views agree.
#include "proxy/gateway.h"

#include <string>
#include <string_view>

namespace wsgate::redis {
class Server;
}

namespace wsgate::proxy {

// The content type of the text format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every metric of `gateway`; `controlServer` may be null.
std::string MetricsText(Gateway& gateway, const redis::Server* controlServer);

}  // namespace wsgate::proxy
