#pragma once
// Requests that are HTTP, not the control protocol: what a web page on any
// site makes a browser send to the control port (a no-cors fetch to it is
// one POST). The control port ends such a connection before anything it
// carries runs, as redis-server does. Pure functions: safe from any thread.
#include "redis/request.h"

namespace wsgate::redis {

// Whether `request` is an HTTP request line ("GET / HTTP/1.1", also POST,
// PUT and HEAD) or a header line with the host ("Host: ...").
bool LooksLikeHttp(const Request& request);

// The one log line of a connection ended for such a request.
void logCrossProtocolAttack(const Request& request);

}  // namespace wsgate::redis
