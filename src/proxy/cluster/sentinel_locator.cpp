#include "proxy/cluster/sentinel_locator.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "proxy/cluster/sentinel_answers.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <utility>

namespace wsgate::proxy {

namespace {

// A sentinel that keeps failing, or a flood of bad answers, costs one line a minute.
constexpr std::chrono::minutes kLogPeriod{1};
constexpr std::string_view kSwitchChannel = "+switch-master";
// A sentinel that takes longer to answer counts as failed: a silent one must
// not keep the node from its master.
constexpr std::chrono::seconds kAnswerTimeout{3};

SentinelLocator* locatorOf(void* owner) { return static_cast<SentinelLocator*>(owner); }

std::string_view textOf(const redisReply* reply) { return {reply->str, reply->len}; }

bool isText(const redisReply* reply) { return reply->type == REDIS_REPLY_STRING; }

}  // namespace

SentinelLocator::SentinelLocator(const ClusterStrand& strand, std::string clusterName,
                                 std::vector<std::string> sentinels, std::string masterName,
                                 std::optional<std::string> password, std::chrono::milliseconds keepAliveBound,
                                 Switched switched)
    : clusterName_(std::move(clusterName)),
      sentinels_(std::move(sentinels)),
      masterName_(std::move(masterName)),
      switched_(std::move(switched)),
      strand_(strand),
      query_(strand, [this](const RedisLink::AddressFound& found) { found(sentinels_[next_ % sentinels_.size()], ""); },
             password, keepAliveBound,
             {[this] {
                while (!waiting_.empty()) {
                  asked_.push_back(std::move(waiting_.front()));
                  waiting_.pop_front();
                  ask();
                }
              },
              [this](const std::string& why) { queryLost(why); }}),
      watch_(strand, [this](const RedisLink::AddressFound& found) { found(answeredBy_, ""); }, password,
             keepAliveBound,
             {[this] { watchUp(); },
              [this](const std::string& why) {
                if (unreachableLog_.Allow())
                  WSGATE_LOG(Warn, "cluster {}: sentinel {} lost for +switch-master ({})", clusterName_, watch_.address(),
                             platform::LogText(why));
              }}),
      answerDeadline_(strand),
      refusedLog_(kLogPeriod),
      unreachableLog_(kLogPeriod) {}

SentinelLocator::~SentinelLocator() {
  // The callbacks of replies in flight reach this locator: end the
  // connections while every member is still there.
  stopping_ = true;
  query_.Drop();
  watch_.Drop();
}

RedisLink::AddressSource SentinelLocator::Source() {
  return [this](RedisLink::AddressFound found) { Locate(std::move(found)); };
}

void SentinelLocator::Locate(RedisLink::AddressFound found) {
  if (stopping_) return;
  if (query_.Usable()) {
    asked_.push_back(std::move(found));
    ask();
    return;
  }
  waiting_.push_back(std::move(found));
  if (!querying_) {
    querying_ = true;
    query_.Start();
  }
}

void SentinelLocator::Stop() {
  stopping_ = true;
  waiting_.clear();
  asked_.clear();
  answerDeadline_.cancel();
  query_.Stop();
  watch_.Stop();
}

void SentinelLocator::ask() {
  const std::string_view question[] = {"SENTINEL", "get-master-addr-by-name", masterName_};
  if (query_.Command(onAddress, this, question)) {
    if (asked_.size() == 1) awaitAnswer();
    return;
  }
  RedisLink::AddressFound found = std::move(asked_.back());
  asked_.pop_back();
  found(std::nullopt, "cannot ask sentinel " + query_.address());
}

void SentinelLocator::awaitAnswer() {
  answerDeadline_.expires_after(kAnswerTimeout);
  answerDeadline_.async_wait([this, answers = answers_](const boost::system::error_code& error) {
    if (error || stopping_ || answers != answers_ || asked_.empty()) return;
    // The questions in flight fail as the connection ends; the next sentinel is asked.
    query_.Reconnect("no answer in time");
  });
}

void SentinelLocator::queryLost(const std::string& why) {
  if (stopping_) return;
  ++next_;
  const std::string sentinel = query_.address();
  if (unreachableLog_.Allow())
    WSGATE_LOG(Warn, "cluster {}: sentinel {} lost ({}); asking the next", clusterName_, sentinel, platform::LogText(why));
  std::deque<RedisLink::AddressFound> failed = std::move(waiting_);
  waiting_.clear();
  for (RedisLink::AddressFound& found : failed) found(std::nullopt, fmt::format("sentinel {}: {}", sentinel, why));
}

void SentinelLocator::onAddress(void* owner, const redisReply* answer) {
  SentinelLocator* locator = locatorOf(owner);
  if (locator->stopping_ || locator->asked_.empty()) return;
  RedisLink::AddressFound found = std::move(locator->asked_.front());
  locator->asked_.pop_front();
  ++locator->answers_;
  if (locator->asked_.empty()) {
    locator->answerDeadline_.cancel();
  } else {
    locator->awaitAnswer();
  }
  const std::string sentinel = locator->query_.address();
  if (!answer) {
    found(std::nullopt, fmt::format("sentinel {} lost", sentinel));
    return;
  }
  std::optional<std::string> address;
  std::string why;
  if (answer->type == REDIS_REPLY_ERROR) {
    why = fmt::format("sentinel {} refused: {}", sentinel, platform::LogText(textOf(answer)));
  } else if (answer->type == REDIS_REPLY_NIL) {
    why = fmt::format("sentinel {} knows no master {}", sentinel, platform::LogText(locator->masterName_));
  } else {
    if (answer->type == REDIS_REPLY_ARRAY && answer->elements == 2 && isText(answer->element[0]) &&
        isText(answer->element[1]))
      address = SentinelMasterAddress(textOf(answer->element[0]), textOf(answer->element[1]));
    if (!address) {
      why = fmt::format("sentinel {} answered what is not a master address", sentinel);
      locator->refuse(why);
    }
  }
  if (!address) {
    found(std::nullopt, why);
    locator->nextSentinel(why);
    return;
  }
  locator->answeredBy_ = sentinel;
  if (*address != locator->master_) {
    locator->master_ = *address;
    WSGATE_LOG(Info, "cluster {}: sentinel {} gives master {} at {}", locator->clusterName_, sentinel,
               platform::LogText(locator->masterName_), *address);
  }
  if (!locator->watching_) {
    locator->watching_ = true;
    locator->watch_.Start();
  }
  found(std::move(address), "");
}

void SentinelLocator::refuse(const std::string& what) {
  Count(refused_);
  if (refusedLog_.Allow())
    WSGATE_LOG(Warn, "cluster {}: refused: {} ({} refused so far)", clusterName_, what, refused_.load());
}

void SentinelLocator::nextSentinel(const std::string& why) {
  // Not from within the reply's handler: the link is still delivering that connection's replies.
  boost::asio::post(strand_, [this, why] { query_.Reconnect(why); });
}

void SentinelLocator::watchUp() {
  const std::string_view subscribe[] = {"SUBSCRIBE", kSwitchChannel};
  watch_.Subscribe(onWatch, this, subscribe);
}

void SentinelLocator::onWatch(void* owner, const redisReply* answer) {
  SentinelLocator* locator = locatorOf(owner);
  if (!answer || locator->stopping_) return;  // the connection is being freed
  const std::string sentinel = locator->watch_.address();
  if (answer->type != REDIS_REPLY_ARRAY || answer->elements != 3 || !isText(answer->element[0])) {
    locator->refuse(fmt::format("sentinel {} sent what is not a message", sentinel));
    return;
  }
  const std::string_view what = textOf(answer->element[0]);
  if (what == "subscribe") return;
  if (what != "message" || !isText(answer->element[2])) {
    locator->refuse(fmt::format("sentinel {} sent what is not a message", sentinel));
    return;
  }
  const std::string_view message = textOf(answer->element[2]);
  std::optional<std::string> address = SwitchedMasterAddress(message, locator->masterName_);
  if (!address) {
    // Another master's switch is no business of this cluster's.
    if (message.starts_with(locator->masterName_ + ' '))
      locator->refuse(fmt::format("sentinel {} sent a +switch-master of another form", sentinel));
    return;
  }
  WSGATE_LOG(Info, "cluster {}: sentinel {} reports master {} switched to {}", locator->clusterName_, sentinel,
             platform::LogText(locator->masterName_), *address);
  locator->master_ = *address;
  locator->answeredBy_ = sentinel;
  locator->switched_(*address);
}

}  // namespace wsgate::proxy
