#include "proxy/client/message_pipeline.h"

#include "proxy/client/client.h"

namespace wsgate::proxy {

MessagePipeline::MessagePipeline(Client& client, std::string vars, std::string ip, std::string port)
    : client_(client), vars_(std::move(vars)), ip_(std::move(ip)), port_(std::move(port)) {}

boost::asio::awaitable<bool> MessagePipeline::Handle(platform::Bytes) { co_return true; }

}  // namespace wsgate::proxy
