#pragma once
// Drives a hiredis asynchronous context from Asio: the read and write
// interest hiredis announces become waits for readiness on its socket, and
// each readiness calls hiredis's read or write handler. Everything runs on
// `strand`, which must be the only place the context is used.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

struct redisAsyncContext;

namespace wsgate::proxy {

using ClusterStrand = boost::asio::strand<boost::asio::any_io_executor>;

// Installs the event hooks on `context`, which must have none yet; they stay
// until hiredis frees the context. The socket stays hiredis's to close.
void AttachToStrand(redisAsyncContext* context, const ClusterStrand& strand);

}  // namespace wsgate::proxy
