#pragma once
// The Prometheus text exposition of one gateway. The figures are read at
// scrape time from the counters INFO reads too, so the hot paths keep
// counting with one relaxed increment and both views agree. Pure: safe from
// any thread.
#include "proxy/figures/gateway_figures.h"
#include "proxy/figures/gateway_stats.h"

#include <string>
#include <string_view>

namespace wsgate::proxy {

// The content type of the text format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every metric of a gateway with these counters and figures.
std::string MetricsText(const GatewayStats& stats, const GatewayFigures& figures);

}  // namespace wsgate::proxy
