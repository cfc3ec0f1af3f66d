#include "proxy/ops/ops_server.h"

#include "platform/http/mux.h"
#include "proxy/figures/metrics.h"
#include "redis/server.h"

#include <boost/beast/http/field.hpp>

namespace wsgate::proxy {

namespace asio = boost::asio;
namespace http = platform::http;
using boost::beast::http::field;
using boost::beast::http::status;
using boost::beast::http::verb;

namespace {

// Both endpoints only report: a request with another method changes nothing.
bool refusedMethod(http::Exchange& exchange) {
  const verb method = exchange.request().method();
  if (method == verb::get || method == verb::head) return false;
  http::Response response{status::method_not_allowed, 11};
  response.set(field::allow, "GET, HEAD");
  response.body() = "405 method not allowed\n";
  exchange.Respond(std::move(response));
  return true;
}

asio::awaitable<void> serveHealth(const OpsSources& sources, http::Exchange& exchange) {
  if (refusedMethod(exchange)) co_return;
  const ClusterBus* cluster = sources.gateway.cluster();
  const HealthVerdict verdict = sources.health->Check(cluster && !cluster->LinkUp());
  http::Response response{verdict.healthy ? status::ok : status::service_unavailable, 11};
  response.set(field::content_type, "text/plain; charset=utf-8");
  response.set(field::cache_control, "no-store");
  response.body() = verdict.text + "\n";
  exchange.Respond(std::move(response));
}

asio::awaitable<void> serveMetrics(const OpsSources& sources, http::Exchange& exchange) {
  if (refusedMethod(exchange)) co_return;
  const std::shared_ptr<const redis::Server> controlServer = sources.controlServer.lock();
  http::Response response{status::ok, 11};
  response.set(field::content_type, kMetricsContentType);
  response.set(field::cache_control, "no-store");
  response.body() = MetricsText(sources.gateway.stats(), sources.gateway.control().ReadFigures(controlServer.get()));
  exchange.Respond(std::move(response));
}

}  // namespace

std::shared_ptr<http::Server> NewOpsServer(asio::any_io_executor executor, std::string address, OpsSources sources,
                                           http::ServerSettings settings) {
  auto shared = std::make_shared<const OpsSources>(std::move(sources));
  auto mux = std::make_shared<http::Mux>();
  mux->Handle("/healthz", [shared](http::Exchange& exchange) { return serveHealth(*shared, exchange); });
  mux->Handle("/metrics", [shared](http::Exchange& exchange) { return serveMetrics(*shared, exchange); });
  return std::make_shared<http::Server>(
      std::move(executor), std::move(address), [mux](http::Exchange& exchange) { return mux->Serve(exchange); },
      settings);
}

}  // namespace wsgate::proxy
