// SET and DEL routed to this node's clients and to the other nodes, against
// a real connected client and a bus that records what it is asked to send.
#include "proxy/cluster/client_routing.h"
#include "websocket_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace wsgate::testing;
using wsgate::platform::MakeBytes;
using wsgate::proxy::ClusterBus;
using wsgate::proxy::ClusterFigures;
using wsgate::proxy::EnvelopeKind;
using wsgate::proxy::PendingAct;

namespace {

struct Forwarded {
  EnvelopeKind kind;
  std::string target;
  std::string message;
  bool operator==(const Forwarded&) const = default;
};

class RecordingBus : public ClusterBus {
 public:
  void Forward(EnvelopeKind kind, std::string_view target, std::string_view message) override {
    forwarded.push_back({kind, std::string(target), std::string(message)});
  }
  bool LinkUp() const override { return true; }
  std::int64_t Number(std::int64_t local) const override { return local; }
  ClusterFigures Figures() const override { return {}; }
  std::vector<wsgate::proxy::GroupMembership> OtherMemberships() const override { return {}; }

  std::vector<Forwarded> forwarded;
};

// A gateway with the client "here" connected and known to take pushes.
class ClientRouting : public ::testing::Test {
 protected:
  void SetUp() override { connectHere(); }

  void connectHere() {
    client_ = std::make_unique<RawClient>(gateway_.port());
    client_->Send(UpgradeRequest("/proxy?uuid=here"));
    ASSERT_EQ(client_->ReadHead(), kSampleResponse);
    ASSERT_TRUE(GatewayServer::Eventually([&] { return !gateway_.registry.PushMessage("here", MakeBytes("ready")); }));
    ASSERT_EQ(client_->ReadExactly(ServerFrame(1, "ready").size()), ServerFrame(1, "ready"));
  }

  void finish(PendingAct pending) {
    if (pending) gateway_.Await([&]() { return std::move(*pending); });
  }

  // What the client received since the last read: a marker pushed last shows
  // that nothing else came before it.
  std::string receivedBeforeMarker() {
    EXPECT_FALSE(gateway_.registry.PushMessage("here", MakeBytes("marker")));
    std::string received;
    const std::string marker = ServerFrame(1, "marker");
    while (received.size() < marker.size() || received.substr(received.size() - marker.size()) != marker) {
      const std::string byte = client_->ReadExactly(1);
      if (byte.empty()) break;
      received += byte;
    }
    return received.size() >= marker.size() ? received.substr(0, received.size() - marker.size()) : received;
  }

  GatewayServer gateway_;
  std::unique_ptr<RawClient> client_;
};

struct SetCase {
  const char* target;
  bool withOthers;
  std::vector<Forwarded> forwarded;
  bool waits;       // the route leaves something to await
  bool delivered;   // "here" gets the message
};

TEST_F(ClientRouting, SetReachesTheClientHereOrTheOtherNodes) {
  const SetCase cases[] = {
      {"here", true, {}, false, true},
      {"here", false, {}, false, true},
      {"elsewhere", true, {{EnvelopeKind::Set, "elsewhere", "m"}}, false, false},
      {"elsewhere", false, {}, false, false},
      {"*", true, {{EnvelopeKind::Set, "*", "m"}}, true, true},
      {"*", false, {}, true, true},
      {"", true, {{EnvelopeKind::Set, "", "m"}}, false, false},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.withOthers ? " with others" : " alone"));
    RecordingBus bus;
    PendingAct pending = RouteSet(gateway_.registry, c.withOthers ? &bus : nullptr, c.target, MakeBytes("m"));
    EXPECT_EQ(pending.has_value(), c.waits);
    finish(std::move(pending));
    EXPECT_EQ(bus.forwarded, c.forwarded);
    EXPECT_EQ(receivedBeforeMarker(), c.delivered ? ServerFrame(1, "m") : "");
  }
}

struct DelCase {
  const char* target;
  bool withOthers;
  std::vector<Forwarded> forwarded;
  bool waits;
};

TEST_F(ClientRouting, DelOfAnotherClientGoesToTheOtherNodesOnly) {
  const DelCase cases[] = {
      {"elsewhere", true, {{EnvelopeKind::Del, "elsewhere", ""}}, false},
      {"elsewhere", false, {}, false},
      {"", true, {{EnvelopeKind::Del, "", ""}}, false},
  };
  for (const DelCase& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.withOthers ? " with others" : " alone"));
    RecordingBus bus;
    PendingAct pending = RouteDel(gateway_.registry, c.withOthers ? &bus : nullptr, c.target);
    EXPECT_EQ(pending.has_value(), c.waits);
    finish(std::move(pending));
    EXPECT_EQ(bus.forwarded, c.forwarded);
    EXPECT_EQ(receivedBeforeMarker(), "");
  }
}

// The client's own close: done here, and only "*" is sent on in a cluster.
TEST_F(ClientRouting, DelOfTheClientHereClosesIt) {
  const std::tuple<const char*, std::vector<Forwarded>> cases[] = {
      {"here", {}},
      {"*", {{EnvelopeKind::Del, "*", ""}}},
  };
  for (const auto& [target, forwarded] : cases) {
    SCOPED_TRACE(target);
    if (!gateway_.registry.GetClient("here")) connectHere();
    RecordingBus bus;
    PendingAct pending = RouteDel(gateway_.registry, &bus, target);
    ASSERT_TRUE(pending.has_value());
    finish(std::move(pending));
    EXPECT_EQ(bus.forwarded, forwarded);
    EXPECT_EQ(gateway_.registry.GetClient("here"), nullptr);
    const std::string rest = client_->ReadToEnd();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest[0], '\x88') << "a close frame";
  }
}

}  // namespace
