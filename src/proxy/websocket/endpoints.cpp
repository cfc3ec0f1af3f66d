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
#include "proxy/websocket/token_verifier.h"
#include "proxy/websocket/welcome.h"
#include "proxy/client/query.h"

#include <boost/asio/co_spawn.hpp>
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
// days and should cost little meanwhile.
asio::awaitable<void> serveClient(RequestClients& registry, std::shared_ptr<platform::websocket::Connection> conn,
                                  std::string rawQuery, std::unique_ptr<HandshakeFacts> facts,
                                  std::optional<VerifiedToken> token) {
  const std::string& peer = conn->RemoteAddress();
  const bool forwarded = facts && facts->forwarded();
  const std::string& address = ClientAddress(facts.get(), peer);
  ClientRequest request;
  request.RawQuery = std::move(rawQuery);
  request.Facts = std::move(facts);
  ParsedQuery query = ParseQuery(request.RawQuery);
  if (query.error) {
    WSGATE_LOG("{}", *query.error);
    conn->Close();
    co_return;
  }

  std::string uuid = token ? std::move(token->subject) : FirstQueryValue(query.values, "uuid");
  if (uuid.empty()) uuid = platform::NewUuidV4();
  // Only the application reads the claims.
  if (token && !registry.context().config.ScriptFileName.empty()) {
    if (!request.Facts) request.Facts = std::make_unique<HandshakeFacts>();
    request.Facts->claims = std::move(token->claims);
  }
  WSGATE_LOG("client {}[{}] connected with query[{}]", address, platform::LogText(uuid),
             platform::LogText(request.RawQuery));
  if (forwarded) WSGATE_LOG("client {}[{}] forwarded by {}", address, platform::LogText(uuid), peer);

  // Queued before the client can be found: nothing pushed to it can come first.
  if (registry.context().config.Extra.welcomeMessage())
    conn->Send(platform::websocket::Opcode::Text, WelcomeMessage(uuid));
  auto [client, previous] = registry.AddNewClient(uuid, conn, std::move(request));
  // The client this one replaced ends before this one starts, so the peer
  // that reconnects finds its old connection closed first.
  if (previous) co_await previous->Close(DisconnectReason::Replaced);

  client->Serve(registry);
}

// `verifier` is null unless handshakes must carry a token.
asio::awaitable<void> admit(RequestClients& registry, http::Exchange& exchange, const TokenVerifier* verifier) {
  const ProxyConfig& config = registry.context().config;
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
    WSGATE_LOG("{}", reading.refusal);
    co_return;
  }
  std::string rawQuery(http::TargetQuery(exchange.request().target()));
  std::optional<VerifiedToken> token;
  if (verifier) {
    TokenCheck check = checkToken(*verifier, rawQuery);
    if (const auto* refusal = std::get_if<TokenRefusal>(&check)) {
      platform::websocket::RefuseHandshake(exchange, static_cast<boost::beast::http::status>(refusal->status),
                                           refusal->reason);
      Count(stats.connectionsRefusedHandshake);
      WSGATE_LOG("websocket: refused {}: {}", ClientAddress(reading.facts.get(), exchange.RemoteAddress()),
                 refusal->reason);
      co_return;
    }
    token = std::move(std::get<VerifiedToken>(check));
    // The token is a credential: nothing that logs, forwards or publishes the query sees it.
    rawQuery = WithoutQueryKey(rawQuery, kTokenKey);
  }
  const platform::websocket::ConnectionSettings settings{.maxMessageBytes = config.Extra.maxMessageBytes(),
                                                         .outboundQueueBytes = config.Extra.clientQueueBytes()};
  auto upgraded = co_await platform::websocket::Upgrade(exchange, originCheck, settings);
  if (!upgraded.connection) {
    Count(upgraded.originRefused ? stats.connectionsRefusedOrigin : stats.connectionsRefusedHandshake);
    WSGATE_LOG("{}", upgraded.error);
    co_return;
  }
  Count(stats.connectionsAccepted);
  auto executor = upgraded.connection->executor();
  asio::co_spawn(executor,
                 serveClient(registry, std::move(upgraded.connection), std::move(rawQuery), std::move(reading.facts),
                             std::move(token)),
                 platform::LogIfEscaped{"websocket client"});
}

}  // namespace

http::Handler MakeProxyHandler(RequestClients& registry) {
  std::shared_ptr<const TokenVerifier> verifier = TokenVerifier::FromSettings(registry.context().config.Extra);
  return [&registry, verifier](http::Exchange& exchange) { return admit(registry, exchange, verifier.get()); };
}

std::shared_ptr<http::Server> NewWebSocket(asio::any_io_executor executor, std::string address,
                                           RequestClients& registry, http::ServerSettings settings) {
  auto mux = std::make_shared<http::Mux>();
  mux->Handle("/", defaultHttpHandle);
  mux->Handle("/proxy", MakeProxyHandler(registry));
  return std::make_shared<http::Server>(
      std::move(executor), std::move(address), [mux](http::Exchange& exchange) { return mux->Serve(exchange); },
      settings);
}

}  // namespace wsgate::proxy
