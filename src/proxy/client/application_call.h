#pragma once
// One FastCGI request to the configured application: for a client's message,
// its connect or disconnect, or for a handshake the application is to judge.
#include "platform/bytes.h"
#include "platform/fcgi/cgi_header.h"
#include "proxy/client/cgi_environment.h"
#include "proxy/client/client_context.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <optional>
#include <string_view>

namespace wsgate::proxy {

class Client;

// Who a request is for, as its log lines name it: the client's address and id.
struct CallerName {
  std::string_view address;
  std::string_view id;
};

// Runs the request as a task of its own on `executor`, so that `cancel` can
// end it; counts it and, when it fails, logs why. The answer's header block
// goes to `headers` when given. The answer, or nothing after a failure.
// `config` is the caller's snapshot and must outlive the call.
boost::asio::awaitable<std::optional<platform::Bytes>> CallApplication(
    const ClientContext& context, const ProxyConfig& config, boost::asio::any_io_executor executor, CallerName caller, const CgiEnvironment& env,
    platform::Bytes body, boost::asio::cancellation_slot cancel, platform::fcgi::CgiHeaders* headers = nullptr);

// The same for `client`, on its strand.
boost::asio::awaitable<std::optional<platform::Bytes>> CallApplication(Client& client, const CgiEnvironment& env,
                                                                       platform::Bytes body,
                                                                       boost::asio::cancellation_slot cancel,
                                                                       platform::fcgi::CgiHeaders* headers = nullptr);

}  // namespace wsgate::proxy
