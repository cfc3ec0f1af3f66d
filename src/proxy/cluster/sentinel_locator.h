#pragma once
// Finds the cluster's Redis master through Redis Sentinel. One connection
// asks SENTINEL get-master-addr-by-name for each lookup, going on to the
// next sentinel of the list when one cannot be reached or gives no usable
// answer; another, to the sentinel that answered last, follows
// +switch-master and tells the owner when the master has moved. A sentinel
// that answers what is not an address is counted and logged at most once a
// minute; one that does not answer within a bound is passed over too.
// Nothing waits: each lookup is answered later, on the strand.
// Everything but construction and RefusedAnswers runs on the strand.
#include "platform/log_throttle.h"
#include "proxy/cluster/redis_link.h"
#include "proxy/figures/counter.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct redisReply;

namespace wsgate::proxy {

class SentinelLocator {
 public:
  // Called with the master's new address after a failover.
  using Switched = std::function<void(const std::string& address)>;
  // `keepAliveBound`: within it a silent sentinel connection is found dead.
  SentinelLocator(const ClusterStrand& strand, std::string clusterName, std::vector<std::string> sentinels,
                  std::string masterName, std::optional<std::string> password,
                  std::chrono::milliseconds keepAliveBound, Switched switched);
  ~SentinelLocator();
  SentinelLocator(const SentinelLocator&) = delete;
  SentinelLocator& operator=(const SentinelLocator&) = delete;

  // Looks the master up; `found` is called once, unless the locator stops first.
  void Locate(RedisLink::AddressFound found);
  // A link's source that asks this locator before each connect.
  RedisLink::AddressSource Source();
  // Ends both connections; the lookups waiting are never answered.
  void Stop();
  // Answers of sentinels refused so far. From any thread.
  std::uint64_t RefusedAnswers() const { return refused_.load(); }

 private:
  void ask();
  void awaitAnswer();
  void queryLost(const std::string& why);
  void answered(const redisReply* reply);
  void refuse(const std::string& what);
  void nextSentinel(const std::string& why);
  void watchUp();
  void watched(const redisReply* reply);
  static void onAddress(void* owner, const redisReply* answer);
  static void onWatch(void* owner, const redisReply* answer);

  const std::string clusterName_;
  const std::vector<std::string> sentinels_;
  const std::string masterName_;
  Switched switched_;
  ClusterStrand strand_;
  std::size_t next_ = 0;         // the sentinel the query connection tries next
  std::string answeredBy_;       // the sentinel of the latest usable answer
  std::string master_;           // the latest address given
  RedisLink query_;
  RedisLink watch_;
  bool querying_ = false;        // whether query_ has been started
  bool watching_ = false;        // whether watch_ has been started
  bool stopping_ = false;
  std::deque<RedisLink::AddressFound> waiting_;  // until the query connection is usable
  std::deque<RedisLink::AddressFound> asked_;    // sent, in the order of their answers
  boost::asio::steady_timer answerDeadline_;     // for the oldest of asked_
  std::uint64_t answers_ = 0;                    // answers taken: a deadline armed before one is stale
  platform::LogThrottle refusedLog_;
  platform::LogThrottle unreachableLog_;
  Counter refused_{0};
};

}  // namespace wsgate::proxy
