#pragma once
// A client's connect and disconnect as the outside sees them: an event on the
// configured events channel, and a call to the FastCGI application for each
// that `fcgi_events` names. Both are off unless configured.
#include "proxy/client/disconnect_reason.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace wsgate::proxy {

class Client;

// What the events and calls of one client say about it.
struct ClientIdentity {
  std::string vars;  // the connection's final query: its own, then the configured one
  std::string ip;    // the peer's host, an IPv6 host without brackets
  std::string port;
};
ClientIdentity IdentityOf(const Client& client);

// Publishes the connect event; called once the client is registered.
void PublishConnectEvent(const Client& client, const ClientIdentity& identity);
// Publishes the disconnect event with the client's end reason; called once
// the client has left the registry.
void PublishDisconnectEvent(const Client& client);

// The disconnect call, when configured; made after every call for the
// client's messages has ended. Its answer is dropped and its failure only
// logged. Once a stop has begun it is cancelled at the stop's deadline.
boost::asio::awaitable<void> CallDisconnect(Client& client);

}  // namespace wsgate::proxy
