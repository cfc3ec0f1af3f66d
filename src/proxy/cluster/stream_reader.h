#pragma once
// This node's reading of the cluster's streams, on a connection of its own:
// a read takes, in one step on Redis, a look at every stream and the
// entries past this node's position in it; then it waits for new entries
// (XREAD BLOCK), which the wait itself hands over, and reads again only
// when a wait filled its count. A lost connection is made again and
// reading resumes after the last entry applied, so what was added meanwhile
// arrives, unless the length bound trimmed it first: then the entries
// missed are reported.
// Everything but construction runs on the strand.
#include "proxy/cluster/redis_link.h"
#include "proxy/cluster/stream_cursor.h"
#include "proxy/cluster/stream_reply.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

class StreamReader {
 public:
  struct Hooks {
    std::function<void()> reading;                      // positions taken: the node reads the streams
    std::function<void(const std::string& why)> down;   // the connection failed or was lost
    std::function<void(std::string_view envelope)> entry;
    std::function<void(const std::string& stream, std::uint64_t missed)> missed;
    std::function<void()> refused;                      // an entry no node wrote
  };
  // `streams` are read in order; every node trims them to `boundEntries`
  // (XADD MAXLEN ~); an envelope past `maxEnvelopeBytes` is refused.
  StreamReader(const ClusterStrand& strand, std::string clusterName, RedisLink::AddressSource source,
               std::optional<std::string> password, std::chrono::milliseconds replyDeadline,
               std::vector<std::string> streams, std::uint64_t boundEntries, std::size_t maxEnvelopeBytes,
               Hooks hooks);

  void Start() { link_.Start(); }
  void Stop() { link_.Stop(); }
  void Drop() { link_.Drop(); }
  // Connects again at once, asking the source afresh; reading resumes where it stood.
  void Reconnect(const std::string& why) { link_.Reconnect(why); }
  bool Reading() const { return reading_; }

 private:
  void read();
  void wait();
  void applyRead(const redisReply& reply);
  void applyWait(const redisReply& reply);
  // Moves the position of stream `stream` past `entries`, handing on each envelope.
  void pass(std::size_t stream, const std::vector<StreamEntry>& entries);
  bool full(const std::vector<StreamEntry>& entries) const;
  void refusedRead(const redisReply* reply);
  static void onRead(void* owner, const redisReply* reply);
  static void onWaited(void* owner, const redisReply* reply);

  const std::string clusterName_;
  const std::vector<std::string> streams_;
  const std::size_t maxEnvelopeBytes_;
  Hooks hooks_;
  RedisLink link_;
  boost::asio::steady_timer retryTimer_;
  std::vector<StreamCursor> cursors_;
  // The entries one read or wait takes at most per stream: within the bound,
  // so that a wait that does not fill it cannot hide a trim.
  const std::uint64_t readCount_;
  const std::string readCountText_;
  bool reading_ = false;
  bool refusalLogged_ = false;
};

}  // namespace wsgate::proxy
