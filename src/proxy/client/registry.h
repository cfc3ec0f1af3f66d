#pragma once
// The table of connected WebSocket clients, keyed by Client UUID.
#include "platform/bytes.h"
#include "proxy/client/client.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace wsgate::proxy {

class RequestClients {
 public:
  // `settings` reach every client made here; tests shorten the periods.
  explicit RequestClients(ClientSettings settings = {}) : settings_(settings) {}

  RequestClients(const RequestClients&) = delete;
  RequestClients& operator=(const RequestClients&) = delete;

  // Counts one more client and stores it under `uuid`, replacing any entry.
  std::shared_ptr<Client> AddNewClient(std::string uuid, std::shared_ptr<platform::websocket::Connection> conn,
                                       ClientRequest request);
  // Takes the UUID's entry out, counts one less, and finishes that client's
  // closing protocol. Nothing happens without an entry.
  boost::asio::awaitable<void> RemoveClient(const std::string& uuid);
  // "not found client %s" without an entry, else the client's push result.
  std::optional<std::string> PushMessage(const std::string& uuid, platform::Bytes message);
  // Pushes to every client registered at the call, many at once on the io
  // threads; returns when all pushes are done. Each failure is logged, none
  // is returned.
  boost::asio::awaitable<void> BroadcastMessage(platform::Bytes message);
  // Registrations minus removals.
  std::int64_t Number();
  std::shared_ptr<Client> GetClient(const std::string& uuid);
  // Closes every client registered now, one after another; returns when each
  // has been removed or begun its removal.
  boost::asio::awaitable<void> RemoveAll();

 private:
  ClientSettings settings_;
  std::mutex mutex_;
  std::int64_t num_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients_;
};

// The process-wide registry.
extern RequestClients Clients;

}  // namespace wsgate::proxy
