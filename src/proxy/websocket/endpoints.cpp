#include "proxy/websocket/endpoints.h"

#include "platform/escaped_exception.h"
#include "platform/http/mux.h"
#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/uuid.h"
#include "platform/websocket/upgrade.h"
#include "proxy/config/config.h"
#include "proxy/config/version.h"
#include "proxy/websocket/handshake_reader.h"
#include "proxy/websocket/origin.h"
#include "proxy/websocket/token_verifier_cache.h"
#include "proxy/websocket/welcome.h"
#include "proxy/client/authorizer.h"
#include "proxy/client/client_id.h"
#include "proxy/client/query.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>

#include <fmt/format.h>

namespace wsgate::proxy {

namespace asio = boost::asio;
namespace http = platform::http;

asio::awaitable<void> defaultHttpHandle(http::Exchange& exchange) {
  http::Response response{boost::beast::http::status::ok, 11};
  response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  response.body() = fmt::format("version: {}", kVersion);
  exchange.Respond(std::move(response));
  co_return;
}

namespace {

// The query key of a client's token.
constexpr std::string_view kTokenKey = "token";

// The token of the query `rawQuery` checked, and its subject against the
// query's uuid when both are given.
TokenCheck checkToken(const TokenVerifier& verifier, std::string_view rawQuery) {
  const ParsedQuery query = ParseQuery(rawQuery);
  TokenCheck check = verifier.Verify(FirstQueryValue(query.values, kTokenKey), TokenVerifier::Now());
  if (const auto* token = std::get_if<VerifiedToken>(&check)) {
    const std::string uuid = FirstQueryValue(query.values, "uuid");
    if (!uuid.empty() && uuid != token->subject) return TokenRefusal{403, "uuid differs from the token's sub"};
  }
  return check;
}

// The life of one admitted connection. It runs apart from the HTTP exchange,
// whose buffers and request are then freed: a connection may stay open for
// days and should cost little meanwhile. `config` is the handshake's.
asio::awaitable<void> serveClient(RequestClients& registry, std::shared_ptr<const ProxyConfig> config,
                                  std::shared_ptr<platform::websocket::Connection> conn,
                                  std::string rawQuery, std::optional<std::string> queryError, std::string uuid,
                                  std::unique_ptr<HandshakeFacts> facts,
                                  std::unique_ptr<ConnectionLimits::Ticket> place) {
  const std::string& peer = conn->RemoteAddress();
  const bool forwarded = facts && facts->forwarded();
  const std::string& address = ClientAddress(facts.get(), peer);
  ClientRequest request;
  request.RawQuery = std::move(rawQuery);
  request.Facts = std::move(facts);
  request.Place = std::move(place);
  const bool welcome = config->Extra.welcomeMessage();
  request.Config = std::move(config);
  if (queryError) {
    WSGATE_LOG_PEER(Warn, address, "{}", *queryError);
    conn->Close();
    co_return;
  }

  WSGATE_LOG_CLIENT(Info, address, uuid, "client {}[{}] connected with query[{}]", address, platform::LogText(uuid),
                    platform::LogText(request.RawQuery));
  if (forwarded) WSGATE_LOG_CLIENT(Info, address, uuid, "client {}[{}] forwarded by {}", address,
                                   platform::LogText(uuid), peer);

  // Queued before the client can be found: nothing pushed to it can come first.
  if (welcome)
    conn->Send(platform::websocket::Opcode::Text, WelcomeMessage(uuid));
  auto [client, previous] = registry.AddNewClient(uuid, conn, std::move(request));
  // The client this one replaced ends before this one starts, so the peer
  // that reconnects finds its old connection closed first.
  if (previous) co_await previous->Close(DisconnectReason::Replaced);

  client->Serve(registry);
}

// Takes the client's place under the connection limits, or refuses the
// handshake with the limit's status; null either way without a bound.
std::optional<std::unique_ptr<ConnectionLimits::Ticket>> takePlace(RequestClients& registry, http::Exchange& exchange,
                                                                   const HandshakeFacts* facts) {
  const std::string& address = ClientAddress(facts, exchange.RemoteAddress());
  ConnectionLimits::Admission admission = registry.limits().Admit(ClientHostPort(facts, exchange.RemoteAddress()).host);
  if (admission.refusal == ConnectionLimits::Refusal::None) return std::move(admission.ticket);
  const bool total = admission.refusal == ConnectionLimits::Refusal::TooManyClients;
  const std::string_view reason = total ? "too many clients" : "too many clients from this address";
  GatewayStats& stats = registry.context().stats;
  Count(total ? stats.connectionsRefusedMaxClients : stats.connectionsRefusedMaxPerIp);
  platform::websocket::RefuseHandshake(
      exchange, total ? boost::beast::http::status::service_unavailable : boost::beast::http::status::too_many_requests,
      fmt::format("{}\n", reason));
  if (registry.limits().LogRefusalNow()) WSGATE_LOG_PEER(Warn, address, "websocket: refused {}: {}", address, reason);
  return std::nullopt;
}

// With fcgi_authorize, what the application says of the handshake: the
// client's id when it admits, and the groups it names added to `groups`; none when it refused, which is answered here.
// A query that does not parse, or names an id that is refused, is not asked
// about: the upgrade refuses it, or closes it before it counts as a client.
asio::awaitable<std::optional<std::string>> askApplication(RequestClients& registry, const ProxyConfig& config,
                                                          http::Exchange& exchange, const HandshakeFacts* facts, const std::string& rawQuery,
                                                          const ParsedQuery& query, const std::string& requestedId,
                                                          ConnectGroups& groups, bool& refused) {
  refused = false;
  if (!config.Extra.fcgiAuthorize()) co_return std::nullopt;
  if (query.error || ClientIdFault(requestedId)) co_return std::nullopt;
  auto asking = Authorize(registry.context(), config, co_await asio::this_coro::executor, facts, exchange.RemoteAddress(),
                          rawQuery, requestedId);
  AuthorizeVerdict verdict = co_await std::move(asking);
  if (verdict.admitted) {
    for (std::string& name : verdict.groups.names) groups.names.push_back(std::move(name));
    co_return std::move(verdict.clientId);
  }
  refused = true;
  Count(registry.context().stats.connectionsRefusedAuthorize);
  platform::websocket::RefuseHandshake(exchange, static_cast<boost::beast::http::status>(verdict.status),
                                       std::move(verdict.body));
  WSGATE_LOG_PEER(Warn, ClientAddress(facts, exchange.RemoteAddress()), "websocket: refused {}: {}",
                  ClientAddress(facts, exchange.RemoteAddress()), verdict.why);
  co_return std::nullopt;
}

// The whole handshake reads one snapshot of the configuration, the client
// keeps it after.
asio::awaitable<void> admit(RequestClients& registry, http::Exchange& exchange, TokenVerifierCache& verifiers) {
  std::shared_ptr<const ProxyConfig> snapshot = registry.context().config.Current();
  const ProxyConfig& config = *snapshot;
  // Null unless handshakes must carry a token.
  const std::shared_ptr<const TokenVerifier> verifier = verifiers.For(snapshot);
  // Named, not a temporary inside the co_await (g++ 12 would destroy it twice).
  const platform::websocket::OriginCheck originCheck = [&config](const http::Exchange& checked) {
    return checkOrigin(config.Origins, checked);
  };
  GatewayStats& stats = registry.context().stats;
  // Read before the 101 goes out: a forwarded header the application cannot
  // take whole refuses the handshake.
  auto reading = ReadHandshakeFacts(config, exchange.request(), exchange.RemoteAddress());
  if (!reading.refusal.empty()) {
    platform::websocket::RefuseHandshake(exchange, boost::beast::http::status::request_header_fields_too_large);
    Count(stats.connectionsRefusedHandshake);
    WSGATE_LOG_PEER(Warn, exchange.RemoteAddress(), "{}", reading.refusal);
    co_return;
  }
  std::string rawQuery(http::TargetQuery(exchange.request().target()));
  std::optional<VerifiedToken> token;
  if (verifier) {
    TokenCheck check = checkToken(*verifier, rawQuery);
    if (const auto* refusal = std::get_if<TokenRefusal>(&check)) {
      platform::websocket::RefuseHandshake(exchange, static_cast<boost::beast::http::status>(refusal->status),
                                           fmt::format("{}\n", refusal->reason));
      Count(stats.connectionsRefusedHandshake);
      WSGATE_LOG_PEER(Warn, ClientAddress(reading.facts.get(), exchange.RemoteAddress()), "websocket: refused {}: {}",
                      ClientAddress(reading.facts.get(), exchange.RemoteAddress()), refusal->reason);
      co_return;
    }
    token = std::move(std::get<VerifiedToken>(check));
    // The token is a credential: nothing that logs, forwards or publishes the query sees it.
    rawQuery = WithoutQueryKey(rawQuery, kTokenKey);
  }
  ParsedQuery query = ParseQuery(rawQuery);
  // The token's subject, the id the query asks for, or a new one.
  std::string uuid = token ? std::move(token->subject) : FirstQueryValue(query.values, "uuid");
  if (uuid.empty()) uuid = platform::NewUuidV4();
  const platform::websocket::RequestCheck idCheck = [&uuid](const http::Exchange&) -> std::optional<std::string> {
    if (auto fault = ClientIdFault(uuid)) return std::string(*fault);
    return std::nullopt;
  };
  // Only the application reads the claims.
  if (token && !config.ScriptFileName.empty()) {
    if (!reading.facts) reading.facts = std::make_unique<HandshakeFacts>();
    reading.facts->claims = std::move(token->claims);
  }
  auto place = takePlace(registry, exchange, reading.facts.get());
  if (!place) co_return;
  bool refused = false;
  ConnectGroups groups = token ? std::move(token->groups) : ConnectGroups{};
  auto asking = askApplication(registry, config, exchange, reading.facts.get(), rawQuery, query, uuid, groups, refused);
  std::optional<std::string> clientId = co_await std::move(asking);
  if (refused) co_return;
  // Kept only for a client that names some: the pump joins them.
  if (!groups.empty()) {
    if (!reading.facts) reading.facts = std::make_unique<HandshakeFacts>();
    reading.facts->groups = std::move(groups);
  }
  // The application's id, when it gave one, has the last word.
  if (clientId) uuid = std::move(*clientId);
  const platform::websocket::ConnectionSettings settings{.maxMessageBytes = config.Extra.maxMessageBytes(),
                                                         .outboundQueueBytes = config.Extra.clientQueueBytes()};
  std::optional<platform::websocket::DeflatePolicy> compression;
  if (config.Extra.compression())
    compression = platform::websocket::DeflatePolicy{static_cast<int>(config.Extra.compressionWindowBits()),
                                                     config.Extra.compressionMinBytes()};
  auto upgraded = co_await platform::websocket::Upgrade(exchange, originCheck, settings, idCheck, compression);
  if (!upgraded.connection) {
    Count(upgraded.originRefused ? stats.connectionsRefusedOrigin : stats.connectionsRefusedHandshake);
    if (upgraded.requestRefused)
      WSGATE_LOG_CLIENT(Warn, exchange.RemoteAddress(), uuid, "client {}[{}] refused: {}", exchange.RemoteAddress(),
                        platform::LogText(uuid), upgraded.error);
    else
      WSGATE_LOG_PEER(Warn, exchange.RemoteAddress(), "{}", upgraded.error);
    co_return;
  }
  Count(stats.connectionsAccepted);
  auto executor = upgraded.connection->executor();
  asio::co_spawn(executor,
                 serveClient(registry, std::move(snapshot), std::move(upgraded.connection), std::move(rawQuery), std::move(query.error),
                             std::move(uuid), std::move(reading.facts), std::move(*place)),
                 platform::LogIfEscaped{"websocket client"});
}

}  // namespace

http::Handler MakeProxyHandler(RequestClients& registry) {
  auto verifiers = std::make_shared<TokenVerifierCache>();
  return [&registry, verifiers](http::Exchange& exchange) { return admit(registry, exchange, *verifiers); };
}

std::shared_ptr<http::Server> NewWebSocket(asio::any_io_executor executor, std::string address,
                                           RequestClients& registry, http::ServerSettings settings) {
  auto mux = std::make_shared<http::Mux>();
  mux->Handle("/", defaultHttpHandle);
  mux->Handle("/proxy", MakeProxyHandler(registry));
  // The lambda's copy of `mux` keeps the routes alive as long as the server holds its handler.
  return std::make_shared<http::Server>(
      std::move(executor), std::move(address), [mux](http::Exchange& exchange) { return mux->Serve(exchange); },
      settings);
}

}  // namespace wsgate::proxy
