#pragma once
// fcgi_authorize: the application judges each handshake before its 101. One
// FastCGI request with an empty body, the client's CGI environment and
// WSGATE_EVENT=authorize; an answer with status 200, or without a Status
// line, admits, and its X-Wsgate-Client-Id header, when there is one, names
// the client, its X-Wsgate-Groups header the groups it joins; any other
// status refuses with that status and the answer's body; a failed or
// timed-out exchange refuses with 503.
#include "proxy/client/client_context.h"
#include "proxy/client/connect_groups.h"
#include "proxy/client/handshake_facts.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

namespace wsgate::proxy {

// A refusal's body is cut here: it is an answer to a browser, not a page.
inline constexpr std::size_t kMaxRefusalBodyBytes = 4096;

struct AuthorizeVerdict {
  bool admitted = false;
  // Admitted: the client's id, the application's or the one it was asked about.
  std::string clientId;
  // Refused: the status and body to answer with, and why, for the log.
  unsigned status = 503;
  std::string body;
  std::string why;
  // Admitted: the groups the answer names.
  ConnectGroups groups;
};

// Asks the application about the handshake of the client `facts` and `peer`
// describe, whose raw query is `rawQuery` and whose id, without one from the
// application, is `requestedId`. Runs on `executor`, the handshake's strand;
// `config` is the handshake's snapshot and must outlive the call.
boost::asio::awaitable<AuthorizeVerdict> Authorize(const ClientContext& context, const ProxyConfig& config,
                                                   boost::asio::any_io_executor executor,
                                                   const HandshakeFacts* facts, const std::string& peer,
                                                   const std::string& rawQuery, std::string requestedId);

}  // namespace wsgate::proxy
