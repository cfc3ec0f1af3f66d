#pragma once
// A FastCGI client for the responder role: one request per connection.
#include "platform/bytes.h"
#include "platform/fcgi/params.h"
#include "platform/fcgi/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace wsgate::platform::fcgi {

// Opens a TCP connection to `address` ("host:port", an IPv6 host in square
// brackets), sends `params` and `body` as one request, reads the answer to
// its end and closes the connection. Returns the answer body, or an error of
// kind Connect when the connection could not be opened and of kind Exchange
// otherwise. Runs on the caller's executor. The connect, the write of the
// request and each read of the answer must end within `timeout` each, or the
// exchange fails with "i/o timeout"; a name lookup has no limit of its own.
// `params` must stay alive until the request is done.
using Timeout = std::chrono::steady_clock::duration;
boost::asio::awaitable<Result<Bytes>> Request(std::string address, const Params& params, Bytes body, Timeout timeout);

}  // namespace wsgate::platform::fcgi
