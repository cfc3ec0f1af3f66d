#pragma once
// The asynchronous write of a WebSocket stream, over TCP or TLS. Includes the
// TLS headers: only for the files that write to a connection.
#include "platform/tls/stream.h"
#include "platform/websocket/stream.h"

#include <utility>

namespace wsgate::platform::websocket {

template <class Buffers, class Token>
decltype(auto) Stream::async_write_some(const Buffers& buffers, Token&& token) {
  if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
  return socket_.async_write_some(buffers, std::forward<Token>(token));
}

}  // namespace wsgate::platform::websocket
