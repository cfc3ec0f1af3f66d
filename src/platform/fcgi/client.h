#pragma once
// A FastCGI client for the responder role: one request per connection, or
// one request at a time on connections kept open in a pool.
#include "platform/bytes.h"
#include "platform/fcgi/cgi_header.h"
#include "platform/fcgi/error_output.h"
#include "platform/fcgi/params.h"
#include "platform/fcgi/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace wsgate::platform::fcgi {

// Opens a TCP connection to `address` ("host:port", an IPv6 host in square
// brackets), sends `params` and `body` as one request, reads the answer to
// its end and closes the connection. Returns the answer body, or an error
// whose kind says how it failed (result.h). Runs on the caller's executor.
// The connect, the write of the request and each read of the answer must end
// within `timeout` each, or the exchange fails with "i/o timeout" (of kind
// Connect for the connect, TimedOut after it); a name lookup has no limit of
// its own. The caller's cancellation fails the step under way with its
// error; the calling task should not throw on cancellation
// (this_coro::throw_if_cancelled(false)), or a later step would throw instead.
// What the application writes to STDERR goes to `errorOutput`, whatever the
// outcome; the lines of the answer's header block go to `headers` when it is
// given. `params`, `errorOutput` and `headers` must stay alive until the
// request is done.
using Timeout = std::chrono::steady_clock::duration;
boost::asio::awaitable<Result<Bytes>> Request(std::string address, const Params& params, Bytes body, Timeout timeout,
                                              ErrorOutput& errorOutput, CgiHeaders* headers = nullptr);

class ConnectionPool;

// As Request, over a connection of `pool` that stays open (FCGI_KEEP_CONN)
// for the next request. Waiting for a free place counts as part of the
// connect step; cancelled, it ends the exchange with a connect error. An idle connection the application has closed is replaced;
// when the application closes a kept connection before the answer's first
// byte, the request goes once more on a new connection. A connection whose
// answer did not end cleanly is closed, never reused. The caller's io
// context must run on one thread: a kept connection of that context is used
// as it is, whichever of its strands it last ran on.
boost::asio::awaitable<Result<Bytes>> PooledRequest(ConnectionPool& pool, std::string address, const Params& params,
                                                    Bytes body, Timeout timeout, ErrorOutput& errorOutput,
                                                    CgiHeaders* headers = nullptr);

}  // namespace wsgate::platform::fcgi
