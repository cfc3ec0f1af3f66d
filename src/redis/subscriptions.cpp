#include "redis/subscriptions.h"

#include "redis/channel_writer.h"
#include "redis/connection.h"
#include "redis/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <unordered_set>

namespace wsgate::redis {

namespace asio = boost::asio;

struct WriterLoops {
  std::size_t loops = 0;
  // Made by WaitEnded; cancelled by the last loop to return.
  std::shared_ptr<asio::steady_timer> allEnded;
};

namespace {

// Takes what it keeps by value: g++ 12 mishandles lambda captures in coroutines.
asio::awaitable<void> runWriter(std::shared_ptr<ChannelWriter> writer, std::shared_ptr<Connection> conn,
                                std::shared_ptr<WriterLoops> running) {
  WriteResult written = co_await writer->WriteTo(*conn);
  // A stream that failed a write is broken: the request loop's read ends
  // with the close, and the connection with the failed write's error.
  if (written.error) conn->Close();
  if (--running->loops == 0 && running->allEnded) running->allEnded->cancel();
}

}  // namespace

Subscriptions::Subscriptions() : running_(std::make_shared<WriterLoops>()) {}

std::vector<std::string> Subscriptions::ChannelNames() const {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;
  for (const auto& writer : writers_) {
    if (seen.insert(writer->ChannelName).second) names.push_back(writer->ChannelName);
  }
  return names;
}

void Subscriptions::Add(std::shared_ptr<ChannelWriter> writer) {
  ++writersByChannel_[writer->ChannelName];
  writers_.push_back(std::move(writer));
}

void Subscriptions::Start(const std::shared_ptr<Connection>& conn, const MultiChannelWriter& writers) {
  for (const auto& writer : writers.ChannelWriters) {
    ++running_->loops;
    asio::co_spawn(conn->Executor(), runWriter(writer, conn, running_), asio::detached);
  }
}

void Subscriptions::Remove(std::string_view channelName, RedisHandler& table) {
  auto counted = writersByChannel_.find(std::string(channelName));
  if (counted == writersByChannel_.end()) return;
  writersByChannel_.erase(counted);
  std::vector<std::shared_ptr<ChannelWriter>> removed;
  std::erase_if(writers_, [&](const std::shared_ptr<ChannelWriter>& writer) {
    if (writer->ChannelName != channelName) return false;
    removed.push_back(writer);
    return true;
  });
  table.RemoveChannelWriters(removed);
  for (const auto& writer : removed) writer->ReplyChannel->close();
}

asio::awaitable<void> Subscriptions::WaitEnded() {
  if (running_->loops == 0) co_return;
  running_->allEnded = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                            asio::steady_timer::time_point::max());
  boost::system::error_code ended;
  co_await running_->allEnded->async_wait(asio::redirect_error(asio::use_awaitable, ended));
}

}  // namespace wsgate::redis
