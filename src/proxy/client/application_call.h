#pragma once
// One FastCGI request of a client to the configured application: for a
// message, or for the client's connect or disconnect.
#include "platform/bytes.h"
#include "proxy/client/cgi_environment.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <optional>

namespace wsgate::proxy {

class Client;

// Runs the request as a task of its own on the client's strand, so that
// `cancel` can end it; counts it and, when it fails, logs why. The answer,
// or nothing after a failure.
boost::asio::awaitable<std::optional<platform::Bytes>> CallApplication(Client& client, const CgiEnvironment& env,
                                                                       platform::Bytes body,
                                                                       boost::asio::cancellation_slot cancel);

}  // namespace wsgate::proxy
