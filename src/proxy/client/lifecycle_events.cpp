#include "proxy/client/lifecycle_events.h"

#include "platform/uuid.h"
#include "proxy/client/application_call.h"
#include "proxy/client/client.h"
#include "proxy/client/remote_address.h"
#include "proxy/message/client_event.h"

#include <boost/asio/steady_timer.hpp>

#include <optional>

namespace wsgate::proxy {

namespace asio = boost::asio;

namespace {

void publish(const Client& client, const ClientIdentity& identity, std::string_view type,
             std::optional<DisconnectReason> reason) {
  const std::optional<std::string>& channel = client.context().config.Extra.EventsChannel;
  if (!channel) return;
  client.context().events.PublishEvent(*channel, [&] {
    ClientEvent event{.Type = std::string(type),
                      .ID = platform::NewUuidV4(),
                      .UUID = client.UUID,
                      .IP = identity.ip,
                      .Port = identity.port,
                      .Vars = identity.vars,
                      .Reason = reason ? std::string(DisconnectReasonText(*reason)) : std::string(),
                      .Time = std::chrono::system_clock::now()};
    return event.Data();
  });
}

}  // namespace

ClientIdentity IdentityOf(const Client& client) {
  const std::string& rawQuery = client.request().RawQuery;
  const std::string& configured = client.context().config.QueryString;
  const HandshakeFacts* facts = client.request().Facts.get();
  // A forwarded address may come without a port.
  HostPort peer = facts && facts->forwarded() ? facts->addressParts : SplitHostPort(client.RemoteAddress());
  return ClientIdentity{.vars = rawQuery.empty() ? configured : rawQuery + "&" + configured,
                        .ip = std::move(peer.host),
                        .port = std::move(peer.port)};
}

void PublishConnectEvent(const Client& client, const ClientIdentity& identity) {
  publish(client, identity, "connect", std::nullopt);
}

void PublishDisconnectEvent(const Client& client) {
  if (!client.context().config.Extra.EventsChannel) return;
  publish(client, IdentityOf(client), "disconnect", client.EndReason());
}

asio::awaitable<void> CallDisconnect(Client& client) {
  const ProxyConfig& config = client.context().config;
  if (config.ScriptFileName.empty() || !config.Extra.fcgiEvents().Disconnect) co_return;
  const ClientIdentity identity = IdentityOf(client);
  CgiEnvironment env = BuildCgiEnvironment(config, identity.vars, identity.ip, identity.port, client.UUID);
  SetEventVariables(env, "disconnect", DisconnectReasonText(client.EndReason()));
  // A stop waits for this call only until its deadline.
  asio::cancellation_signal cancel;
  asio::steady_timer stopDeadline(client.connection()->executor());
  if (const auto deadline = client.StopDeadline()) {
    stopDeadline.expires_at(*deadline);
    stopDeadline.async_wait([&cancel](boost::system::error_code ec) {
      if (!ec) cancel.emit(asio::cancellation_type::terminal);
    });
  }
  co_await CallApplication(client, env, platform::MakeBytes({}), cancel.slot());
  stopDeadline.cancel();
}

}  // namespace wsgate::proxy
