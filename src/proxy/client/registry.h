#pragma once
// The table of connected WebSocket clients, keyed by Client UUID.
#include "platform/bytes.h"
#include "proxy/client/client.h"
#include "proxy/client/client_context.h"
#include "proxy/client/clients_by_thread.h"
#include "proxy/client/connect_groups.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace wsgate::proxy {

class RequestClients {
 public:
  // `context` and `settings` reach every client made here; tests shorten the periods.
  explicit RequestClients(ClientContext context, ClientSettings settings = {})
      : context_(context), settings_(settings), limits_(context.config.Current()->Extra) {}

  const ClientContext& context() const { return context_; }
  // Where a handshake takes its place before it is answered.
  ConnectionLimits& limits() { return limits_; }
  // Told of every registration, after the client is stored; set before the
  // first client arrives (a cluster tells its other nodes).
  void SetRegistrationObserver(std::function<void(const std::string& uuid)> observer) {
    registrationObserver_ = std::move(observer);
  }

  // Told of every client that leaves the table, once it is out of it: at
  // its removal, and at once when a successor replaces it; set before the
  // first client arrives (its groups end).
  void SetDepartureObserver(std::function<void(const Client& client)> observer) {
    departureObserver_ = std::move(observer);
  }

  // Puts a registered client in the groups it names as it connects; set
  // before the first client arrives (the group table bounds and joins them).
  using GroupJoiner = std::function<void(const std::shared_ptr<Client>& client, const ConnectGroups& groups)>;
  void SetGroupJoiner(GroupJoiner joiner) { groupJoiner_ = std::move(joiner); }
  // Joins `client` to `groups` through the joiner, when there is one.
  void JoinGroups(const std::shared_ptr<Client>& client, const ConnectGroups& groups) {
    if (groupJoiner_ && !groups.empty()) groupJoiner_(client, groups);
  }

  RequestClients(const RequestClients&) = delete;
  RequestClients& operator=(const RequestClients&) = delete;

  struct Registered {
    std::shared_ptr<Client> client;
    // The client this one replaced under the same UUID, which the caller must close.
    std::shared_ptr<Client> previous;
  };
  // Stores a new client under `uuid` and returns the entry it replaced, in
  // one step: of many registrations of one UUID at once, each replaces
  // exactly one other, so every replaced client is closed by its successor.
  Registered AddNewClient(std::string uuid, std::shared_ptr<platform::websocket::Connection> conn,
                          ClientRequest request);
  // Takes the client's entry out when it is still that client's: a
  // successor's entry under the same UUID stays.
  void RemoveClient(const std::shared_ptr<Client>& client);
  // "not found client %s" without an entry, else the client's push result.
  std::optional<std::string> PushMessage(const std::string& uuid, platform::Bytes message);
  // Pushes to every client registered at the call, many at once on the io
  // threads; returns when all pushes are done. Each failure is logged, none
  // is returned.
  boost::asio::awaitable<void> BroadcastMessage(platform::Bytes message);
  // Pushes one shared message to each of `clients`, many at once, each
  // thread's on that thread; returns, once all pushes are done, how many
  // were queued. Each failure is logged as "<kind> message to <uuid> failed <error>".
  static boost::asio::awaitable<std::int64_t> PushToEach(ClientsByThread clients, platform::Bytes message,
                                                         std::string_view kind);
  // The clients registered now.
  std::int64_t Number();
  // The UUIDs registered now.
  std::vector<std::string> UUIDs();
  std::shared_ptr<Client> GetClient(const std::string& uuid);
  // Closes every client registered now, all at once; returns when each has
  // been removed or begun its removal.
  boost::asio::awaitable<void> RemoveAll();
  // Closes each of `clients`, all at once; returns when each has been
  // removed or begun its removal.
  static boost::asio::awaitable<void> CloseEach(std::vector<std::shared_ptr<Client>> clients);
  // Ends every client registered now for a stop of the service, all at
  // once: an exchange in flight may finish until `deadline`, then each peer
  // gets the close frame `frame`. Returns once their connections are closed.
  boost::asio::awaitable<void> GoAwayAll(std::chrono::steady_clock::time_point deadline,
                                         Client::StopFrame frame = Client::StopFrame::GoingAway);
  // Ends every client registered now for a restart of the service, one after
  // another, evenly over `spread` (the i-th of n at i/n of it), each as
  // GoAwayAll does with 1012 "service restart": the clients come back to
  // other nodes a few at a time. Returns once their connections are closed.
  boost::asio::awaitable<void> RestartAll(std::chrono::steady_clock::duration spread,
                                          std::chrono::steady_clock::time_point deadline);

 private:
  const ClientContext context_;
  ClientSettings settings_;
  // Before the clients: each client's place goes back to it when the client goes.
  ConnectionLimits limits_;
  std::function<void(const std::string& uuid)> registrationObserver_;
  std::function<void(const Client& client)> departureObserver_;
  GroupJoiner groupJoiner_;
  std::vector<std::shared_ptr<Client>> snapshot();

  // Clients found by their UUID: the entry is the client itself, keyed by the
  // UUID it holds, so an entry costs one small node and no copy of the UUID.
  struct ByUUID {
    using is_transparent = void;
    std::size_t operator()(std::string_view uuid) const { return std::hash<std::string_view>{}(uuid); }
    std::size_t operator()(const std::shared_ptr<Client>& client) const { return (*this)(client->UUID); }
    static std::string_view uuidOf(std::string_view uuid) { return uuid; }
    static std::string_view uuidOf(const std::shared_ptr<Client>& client) { return client->UUID; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return uuidOf(a) == uuidOf(b);
    }
  };

  std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Client>, ByUUID, ByUUID> clients_;
};

}  // namespace wsgate::proxy
