// The HTTP side over real sockets: routing, the handshake's exact answer and
// each refusal, limits, keep-alive and shutdown.
#include "websocket_test_support.h"

#include <gtest/gtest.h>

#include <regex>

using namespace wsgate::testing;

namespace {

struct Answer {
  std::string head;
  std::string body;
};

// One request and its answer, the body read by its Content-Length.
Answer exchange(unsigned short port, const std::string& request) {
  RawClient client(port);
  client.Send(request);
  Answer answer{client.ReadHead(), {}};
  std::smatch length;
  if (std::regex_search(answer.head, length, std::regex("Content-Length: (\\d+)\r\n")))
    answer.body = client.ReadExactly(std::stoul(length[1]));
  return answer;
}

TEST(HttpRouting, EveryPathButProxyAnswersTheVersion) {
  GatewayServer gateway;
  for (const char* request : {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              "GET /other?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              "GET /proxy/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              "GET /proxy/more HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"}) {
    SCOPED_TRACE(request);
    Answer answer = exchange(gateway.port(), request);
    EXPECT_EQ(answer.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.head;
    EXPECT_NE(answer.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(answer.head.find("Content-Length: 14\r\n"), std::string::npos);
    EXPECT_NE(answer.head.find("\r\nDate: "), std::string::npos);
    EXPECT_EQ(answer.body, "version: 0.0.6");
  }
}

TEST(HttpRouting, UncleanPathsAreRedirectedToTheirCleanForm) {
  GatewayServer gateway;
  struct Case {
    const char* target;
    const char* location;
  };
  for (Case c : {Case{"/a/../proxy", "/proxy"}, Case{"//proxy?uuid=x", "/proxy?uuid=x"}, Case{"/./x/", "/x/"},
                 Case{"/a/b/..", "/a"}}) {
    SCOPED_TRACE(c.target);
    Answer answer = exchange(gateway.port(), std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.head.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << answer.head;
    EXPECT_NE(answer.head.find(std::string("Location: ") + c.location + "\r\n"), std::string::npos) << answer.head;
  }
}

TEST(HttpServer, KeepsConnectionsAlive) {
  GatewayServer gateway;
  RawClient client(gateway.port());
  for (int i = 0; i < 3; ++i) {
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = client.ReadHead();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(client.ReadExactly(14), "version: 0.0.6");
  }
}

TEST(HttpServer, RefusesHeadersOverTheLimitWith431) {
  GatewayServer gateway;
  const std::string big(1100 * 1024, 'a');
  Answer answer = exchange(gateway.port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
  EXPECT_EQ(answer.head.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << answer.head.substr(0, 100);
}

TEST(HttpServer, ReadTimeoutEndsIdleConnections) {
  wsgate::platform::http::ServerSettings settings;
  settings.readTimeout = 50ms;
  GatewayServer gateway({}, {"*"}, settings);
  RawClient client(gateway.port());
  EXPECT_EQ(client.ReadToEnd(), "");  // closed by the server, no answer
}

TEST(HttpServer, WebSocketConnectionsOutliveTheHttpTimeouts) {
  wsgate::platform::http::ServerSettings settings;
  settings.readTimeout = 20ms;
  settings.writeTimeout = 20ms;
  GatewayServer gateway({}, {"*"}, settings);
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy"));
  ASSERT_EQ(client.ReadHead(), kSampleResponse);
  std::this_thread::sleep_for(100ms);  // well past both timeouts
  client.Send(ClientFrame({9, "still"}));
  EXPECT_EQ(client.ReadExactly(7), ServerFrame(10, "still"));
}

TEST(HttpServer, ShutdownClosesIdleConnectionsButLeavesWebSocketsAlone) {
  GatewayServer gateway;
  RawClient websocket(gateway.port());
  websocket.Send(UpgradeRequest("/proxy?uuid=stays"));
  ASSERT_EQ(websocket.ReadHead(), kSampleResponse);
  RawClient idle(gateway.port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadHead();
  EXPECT_EQ(idle.ReadExactly(14), "version: 0.0.6");

  // The idle connection's server side may still be finishing its write.
  EXPECT_TRUE(GatewayServer::Eventually([&] { return !gateway.server->Shutdown(); }));
  EXPECT_EQ(idle.ReadToEnd(), "");
  websocket.Send(ClientFrame({9, "alive"}));
  EXPECT_EQ(websocket.ReadExactly(7), ServerFrame(10, "alive"));
  EXPECT_NE(gateway.registry.GetClient("stays"), nullptr);
}

TEST(Handshake, AnswersExactlyTheFourLines) {
  GatewayServer gateway;
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy?uuid=exact",
                             "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n"));
  EXPECT_EQ(client.ReadHead(), kSampleResponse);
}

TEST(Handshake, AcceptsTokenListsInAnyCase) {
  GatewayServer gateway;
  RawClient client(gateway.port());
  client.Send(
      "GET /proxy HTTP/1.1\r\nHost: x\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive , UPGRADE\r\n"
      "Sec-WebSocket-Version: 8, 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(client.ReadHead(), kSampleResponse);
}

struct Refusal {
  const char* name;
  std::string request;
  std::vector<std::string> origins;
  std::string statusLine;
  std::string body;
};

void PrintTo(const Refusal& value, std::ostream* out) { *out << value.name; }

class HandshakeRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(HandshakeRefusal, AnswersStatusHeadersAndReason) {
  const Refusal& refusal = GetParam();
  GatewayServer gateway({}, refusal.origins);
  Answer answer = exchange(gateway.port(), refusal.request);
  EXPECT_EQ(answer.head.rfind(refusal.statusLine + "\r\n", 0), 0u) << answer.head;
  EXPECT_NE(answer.head.find("Sec-Websocket-Version: 13\r\n"), std::string::npos) << answer.head;
  EXPECT_NE(answer.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(answer.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_EQ(answer.body, refusal.body);
  EXPECT_EQ(gateway.registry.Number(), 0);
}

const std::string kClose = "Connection: close\r\n";

INSTANTIATE_TEST_SUITE_P(
    Checks, HandshakeRefusal,
    ::testing::Values(
        Refusal{"PlainGet", "GET /proxy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {"*"},
                "HTTP/1.1 400 Bad Request", "Bad Request\n"},
        Refusal{"NoUpgradeHeader",
                "GET /proxy HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: a2V5\r\n\r\n",
                {"*"}, "HTTP/1.1 400 Bad Request", "Bad Request\n"},
        Refusal{"Post", "POST" + UpgradeRequest("/proxy").substr(3), {"*"}, "HTTP/1.1 405 Method Not Allowed",
                "Method Not Allowed\n"},
        Refusal{"WrongVersion",
                "GET /proxy HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: a2V5\r\n\r\n",
                {"*"}, "HTTP/1.1 400 Bad Request", "Bad Request\n"},
        Refusal{"OriginWithOtherPort", UpgradeRequest("/proxy", "Origin: http://a.test:2\r\n"), {"http://a.test:1"},
                "HTTP/1.1 403 Forbidden", "Forbidden\n"},
        Refusal{"NoOriginsConfigured", UpgradeRequest("/proxy", "Origin: http://a.test\r\n"), {},
                "HTTP/1.1 403 Forbidden", "Forbidden\n"},
        Refusal{"MissingOriginWithoutEmptyEntry", UpgradeRequest("/proxy"), {"http://a.test"},
                "HTTP/1.1 403 Forbidden", "Forbidden\n"},
        Refusal{"MissingKey",
                "GET /proxy HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n",
                {"*"}, "HTTP/1.1 400 Bad Request", "Bad Request\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Admission {
  const char* name;
  std::string originHeader;
  std::vector<std::string> origins;
};

void PrintTo(const Admission& value, std::ostream* out) { *out << value.name; }

class OriginAdmission : public ::testing::TestWithParam<Admission> {};

TEST_P(OriginAdmission, IsAdmitted) {
  GatewayServer gateway({}, GetParam().origins);
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy", GetParam().originHeader));
  EXPECT_EQ(client.ReadHead(), kSampleResponse);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginAdmission,
    ::testing::Values(Admission{"StarAdmitsAny", "Origin: http://any.test\r\n", {"*"}},
                      Admission{"StarAdmitsNone", "", {"*"}},
                      Admission{"UpperCaseOriginMatchesLowerCaseEntry", "Origin: HTTP://A.Test:1\r\n", {"http://a.test:1"}},
                      Admission{"NonAsciiLettersAreLowerCased", "Origin: http://\xc3\x84.test\r\n", {"http://\xc3\xa4.test"}},
                      Admission{"EmptyEntryAdmitsMissingOrigin", "", {"http://a.test", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Handshake, BytesSentBeforeTheAnswerAreRefused) {
  GatewayServer gateway;
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy?uuid=eager") + ClientFrame({1, "too early"}));
  EXPECT_EQ(client.ReadToEnd(), "");
  EXPECT_EQ(gateway.registry.GetClient("eager"), nullptr);
}

TEST(Admission, QueryGivesTheClientUuid) {
  GatewayServer gateway;
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy?x=1;uuid=a+b&uuid=second"));
  ASSERT_EQ(client.ReadHead(), kSampleResponse);
  ASSERT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.GetClient("a b") != nullptr; }));
  auto registered = gateway.registry.GetClient("a b");
  EXPECT_EQ(registered->request().RawQuery, "x=1;uuid=a+b&uuid=second");
  EXPECT_EQ(registered->RemoteAddress(), client.LocalAddress());
}

TEST(Admission, WithoutUuidAFreshOneIsMade) {
  GatewayServer gateway;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const char* target : {"/proxy", "/proxy?uuid="}) {
    clients.push_back(std::make_unique<RawClient>(gateway.port()));
    clients.back()->Send(UpgradeRequest(target));
    ASSERT_EQ(clients.back()->ReadHead(), kSampleResponse);
  }
  ASSERT_TRUE(GatewayServer::Eventually([&] { return gateway.registry.Number() == 2; }));
}

TEST(Admission, MalformedQueryClosesRightAfterTheHandshake) {
  GatewayServer gateway;
  RawClient client(gateway.port());
  client.Send(UpgradeRequest("/proxy?uuid=%zz"));
  ASSERT_EQ(client.ReadHead(), kSampleResponse);
  EXPECT_EQ(client.ReadToEnd(), "");  // no close frame either
  EXPECT_EQ(gateway.registry.Number(), 0);
}

}  // namespace
