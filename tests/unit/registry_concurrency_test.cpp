// Many clients connecting, pushed to, broadcast to, closed by Close and by
// RemoveAll, replaced by a reconnect and leaving on their own, all at once.
// Meant for the tsan and asan presets as much as for a plain run.
#include "websocket_test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>

using namespace wsgate::testing;
using wsgate::platform::MakeBytes;

namespace {

constexpr int kClientThreads = 8;
constexpr int kConnectionsPerThread = 24;
constexpr int kOpenAtOnce = 4;

TEST(RegistryConcurrency, EverythingAtOnceLeavesAnEmptyRegistry) {
  wsgate::proxy::ClientSettings settings;
  settings.pingPeriod = 5ms;  // pings keep the pumps busy now and then, so pushes also fail
  GatewayServer gateway(settings);

  std::mutex uuidsMutex;
  std::vector<std::string> uuids;
  std::atomic<int> clientsDone{0};

  auto clientThread = [&](int thread) {
    std::mt19937 random(thread);
    std::vector<std::unique_ptr<RawClient>> open;
    RawClient* lastOpened = nullptr;  // the connection of the previous UUID, if still open
    auto finish = [&](RawClient& client, bool leaveOnOwn) {
      if (leaveOnOwn) {
        client.Send(ClientFrame({8, CloseBody(1000)}));
        client.ReadToEnd();
      } else if (random() % 2) {
        client.ReadToEnd();  // until the gateway closes it
      }
      client.Close();  // or just drop it
    };
    for (int i = 0; i < kConnectionsPerThread; ++i) {
      std::string uuid = fmt::format("t{}-c{}", thread, i);
      const bool reconnect = !open.empty() && open.back().get() == lastOpened && random() % 4 == 0;
      if (reconnect) {
        // Replaces the previous connection, still open. Its first byte (a
        // ping or a close frame, which only its outbound pump sends) shows it
        // was registered: admissions of one UUID that overlap may both
        // register, and that is not what this test is about.
        uuid = fmt::format("t{}-c{}", thread, i - 1);
        open.back()->ReadExactly(1);
      }
      auto client = std::make_unique<RawClient>(gateway.port());
      client->Send(UpgradeRequest("/proxy?uuid=" + uuid));
      if (client->ReadHead() != kSampleResponse) ADD_FAILURE() << "handshake of " << uuid;
      if (random() % 3 == 0) client->Send(ClientFrame({1, "hello"}));
      {
        std::lock_guard lock(uuidsMutex);
        uuids.push_back(uuid);
      }
      lastOpened = client.get();
      open.push_back(std::move(client));
      if (open.size() >= kOpenAtOnce) {
        std::size_t pick = random() % open.size();
        finish(*open[pick], random() % 2 == 0);
        open.erase(open.begin() + static_cast<long>(pick));
      }
    }
    for (auto& client : open) finish(*client, random() % 2 == 0);
    ++clientsDone;
  };

  std::atomic<bool> stop{false};
  auto anyUuid = [&](std::mt19937& random) {
    std::lock_guard lock(uuidsMutex);
    return uuids.empty() ? std::string("none") : uuids[random() % uuids.size()];
  };
  std::atomic<int> pushesAccepted{0};
  std::thread pusher([&] {
    std::mt19937 random(100);
    auto message = MakeBytes("pushed");
    while (!stop) {
      if (!gateway.registry.PushMessage(anyUuid(random), message)) ++pushesAccepted;
      gateway.Await([&]() -> asio::awaitable<void> { co_await gateway.registry.BroadcastMessage(message); });
      gateway.registry.Number();
    }
  });
  std::thread closer([&] {
    std::mt19937 random(200);
    while (!stop) {
      if (auto client = gateway.registry.GetClient(anyUuid(random)))
        gateway.Await([client]() -> asio::awaitable<void> { co_await client->Close(); });
      std::this_thread::yield();
    }
  });
  std::thread remover([&] {
    while (!stop) {
      gateway.Await([&]() -> asio::awaitable<void> { co_await gateway.registry.RemoveAll(); });
      std::this_thread::sleep_for(1ms);
    }
  });

  std::vector<std::thread> clients;
  for (int t = 0; t < kClientThreads; ++t) clients.emplace_back(clientThread, t);
  for (auto& thread : clients) thread.join();
  stop = true;
  pusher.join();
  closer.join();
  remover.join();

  EXPECT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.Number() == 0; }))
      << gateway.registry.Number();
  for (const auto& uuid : uuids) EXPECT_EQ(gateway.registry.GetClient(uuid), nullptr) << uuid;
  EXPECT_EQ(clientsDone, kClientThreads);
}

}  // namespace
