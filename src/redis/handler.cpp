#include "redis/handler.h"

#include "platform/log_text.h"
#include "platform/logger.h"
#include "redis/channel_writer.h"

namespace wsgate::redis {

std::shared_ptr<MultiChannelWriter> RedisHandler::SubscribeChannels(Client& client,
                                                                   const std::vector<platform::Bytes>& channelNames) {
  client.UseSubscribe = true;
  client.Table = &channels_;
  auto writers = std::make_shared<MultiChannelWriter>();
  writers->Confirmations.reserve(channelNames.size());
  for (const platform::Bytes& channel : channelNames) {
    // A channel subscribed again is confirmed again, and stays one subscription.
    if (!client.Subscribed.HasChannel(*channel)) {
      auto writer = ChannelWriter::New(client, *channel);
      channels_.Add(writer);
      client.Subscribed.Add(writer);
      writers->ChannelWriters.push_back(std::move(writer));
    }
    writers->Confirmations.push_back(ValueList{std::string("subscribe"), channel, client.Subscribed.ChannelCount()});
  }
  return writers;
}

std::int64_t RedisHandler::PublishToChannel(const std::string& channelName, const platform::Bytes& message) {
  return PublishToChannel(channelName, MadeMessage(message));
}

std::int64_t RedisHandler::PublishToChannel(const std::string& channelName, const MessageSource& makeMessage,
                                            std::shared_ptr<const void> companion) {
  // The writers are queued to outside the table lock: a queue may wake its
  // subscriber's strand, and publishers on other threads must not wait for
  // each other. A writer cleared meanwhile fails like any ended writer.
  // Every client message passes here, from every io thread: the line is
  // formatted after the table lock is let go, so that they queue only for the lookup.
  const auto [writers, channelCount] = channels_.Writers(channelName);
  WSGATE_LOG(Debug, "publish message to {}[{}:{}]", platform::LogText(channelName), channelCount, writers.size());
  if (writers.empty()) return 0;
  MessageFrame frame(channelName, makeMessage, std::move(companion));
  if (frame.Empty()) return 0;
  std::int64_t taken = 0;
  for (const auto& writer : writers) {
    if (const Error& error = writer->PublishMessage(frame)) {
      frame.FlushLog();
      WSGATE_LOG_PEER(Warn, writer->Name, "publish {} to {} failed {}", platform::LogText(channelName), writer->Name,
                      *error);
    } else {
      ++taken;
    }
  }
  frame.FlushLog();
  return taken;
}

}  // namespace wsgate::redis
