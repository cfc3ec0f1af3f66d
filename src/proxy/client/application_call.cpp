#include "proxy/client/application_call.h"

#include "platform/fcgi/client.h"
#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/client/client.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace wsgate::proxy {

namespace asio = boost::asio;

namespace {
// The exchange as a task of its own, so that it can be cancelled; its
// result wrapped in an optional, since a task's result must be default-constructible.
// With a pool, over one of its kept connections.
asio::awaitable<std::optional<platform::fcgi::Result<platform::Bytes>>> exchangeTask(
    platform::fcgi::ConnectionPool* pool, const std::string& address, const platform::fcgi::Params& params,
    platform::Bytes body, platform::fcgi::Timeout timeout, platform::fcgi::ErrorOutput& errorOutput,
    platform::fcgi::CgiHeaders* headers) {
  // A cancelled step then ends the exchange with its error, as every other
  // failure does, instead of an exception from the next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (pool)
    co_return co_await platform::fcgi::PooledRequest(*pool, address, params, std::move(body), timeout, errorOutput,
                                                     headers);
  co_return co_await platform::fcgi::Request(address, params, std::move(body), timeout, errorOutput, headers);
}
}  // namespace

asio::awaitable<std::optional<platform::Bytes>> CallApplication(Client& client, const CgiEnvironment& env,
                                                                platform::Bytes body, asio::cancellation_slot cancel,
                                                                platform::fcgi::CgiHeaders* headers) {
  const auto start = std::chrono::steady_clock::now();
  auto call = CallApplication(client.context(), client.config(), client.connection()->executor(), {client.RemoteAddress(), client.UUID},
                              env, std::move(body), cancel, headers);
  std::optional<platform::Bytes> answer = co_await std::move(call);
  // The pongs that came meanwhile wait unread: the wait is not the client's.
  client.DiscountApplicationWait(std::chrono::steady_clock::now() - start);
  co_return answer;
}

asio::awaitable<std::optional<platform::Bytes>> CallApplication(const ClientContext& context,
                                                                const ProxyConfig& config,
                                                                asio::any_io_executor executor, CallerName caller,
                                                                const CgiEnvironment& env, platform::Bytes body,
                                                                asio::cancellation_slot cancel,
                                                                platform::fcgi::CgiHeaders* headers) {
  GatewayStats& stats = context.stats;
  Count(stats.fcgiRequests);
  platform::fcgi::ErrorOutput errorOutput;
  auto exchange = exchangeTask(context.fcgiConnections, config.FcgiServerAddress, env, std::move(body),
                               config.Extra.fcgiTimeout(), errorOutput, headers);
  const auto exchangeStart = std::chrono::steady_clock::now();
  std::optional<platform::fcgi::Result<platform::Bytes>> result = co_await asio::co_spawn(
      executor, std::move(exchange), asio::bind_cancellation_slot(cancel, asio::use_awaitable));
  stats.fcgiLatency.Observe(std::chrono::steady_clock::now() - exchangeStart);
  if (errorOutput.bytes > 0)
    WSGATE_LOG_CLIENT(Warn, caller.address, caller.id, "client {}[{}] fcgi stderr [{}][{}]", caller.address,
                      platform::LogText(caller.id), platform::LogText(errorOutput.text), errorOutput.bytes);
  auto& answer = *result;
  if (answer.ok()) {
    Count(stats.fcgiAnswers);
    co_return std::move(answer.value());
  }
  const platform::fcgi::Error& error = answer.error();
  switch (error.kind) {
    // No request reached the application: the line is the error alone.
    case platform::fcgi::ErrorKind::Connect:
      Count(stats.fcgiConnectFailures);
      WSGATE_LOG_CLIENT(Warn, caller.address, caller.id, "{}", error.text);
      break;
    case platform::fcgi::ErrorKind::Params:
    case platform::fcgi::ErrorKind::Write:
    case platform::fcgi::ErrorKind::Read:
    case platform::fcgi::ErrorKind::TimedOut:
    case platform::fcgi::ErrorKind::Answer:
      Count(stats.fcgiExchangeFailures);
      WSGATE_LOG_CLIENT(Warn, caller.address, caller.id, "client {}[{}] read fcgi response failed {}", caller.address,
                        platform::LogText(caller.id), platform::LogText(error.text));
      break;
  }
  co_return std::nullopt;
}

}  // namespace wsgate::proxy
