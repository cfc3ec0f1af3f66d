// The listener every server uses: which address a name binds, why a listen
// fails, the strand each connection gets on the next context, the pauses
// after failed accepts, and the stop.
#include "platform/io_context_pool.h"
#include "platform/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using wsgate::platform::AcceptFailure;
using wsgate::platform::HostPort;
using wsgate::platform::IoContextPool;
using wsgate::platform::ListenFailure;
using wsgate::platform::PortSpelling;
using wsgate::platform::PreferredListenEndpoint;
using wsgate::platform::StreamListener;
using wsgate::platform::TcpListener;

// Longer than any step of these tests takes on a loaded machine.
constexpr auto kPatience = 10s;

tcp::endpoint endpoint(const char* address, unsigned short port) { return {asio::ip::make_address(address), port}; }

// Client sockets of a test, open until it ends.
class Clients {
 public:
  ~Clients() {
    for (int fd : fds_) ::close(fd);
  }
  int Open(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    fds_.push_back(fd);
    return fd;
  }
  template <class Endpoint>
  void ConnectOpened(int fd, const Endpoint& to) {
    EXPECT_EQ(::connect(fd, to.data(), static_cast<socklen_t>(to.size())), 0) << std::strerror(errno);
  }
  template <class Endpoint>
  void Connect(const Endpoint& to) {
    ConnectOpened(Open(to.data()->sa_family), to);
  }

 private:
  std::vector<int> fds_;
};

std::string socketPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("listener-test-" + std::to_string(::getpid()) + "-" + name + ".sock"))
      .string();
}

TEST(PreferredListenEndpoint, TakesTheFirstIpv4AddressElseTheFirst) {
  struct Case {
    std::vector<tcp::endpoint> resolved;
    tcp::endpoint chosen;
  };
  const Case cases[] = {
      {{endpoint("::1", 80), endpoint("127.0.0.1", 80)}, endpoint("127.0.0.1", 80)},
      {{endpoint("::1", 80)}, endpoint("::1", 80)},
      {{endpoint("fe80::1", 80), endpoint("::1", 80)}, endpoint("fe80::1", 80)},
      {{endpoint("::1", 80), endpoint("10.0.0.1", 80), endpoint("127.0.0.1", 80)}, endpoint("10.0.0.1", 80)},
  };
  for (const Case& c : cases) EXPECT_EQ(PreferredListenEndpoint(c.resolved), c.chosen);
}

// Collects what a running listener hands over, for a test thread to wait on.
template <class Socket>
struct Hand {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Socket> sockets;
  std::vector<AcceptFailure> failures;

  template <class Predicate>
  bool WaitFor(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return predicate(*this); });
  }
};

// A listener on an io_context run by a thread of its own; connections go to
// the contexts of `connections` when given.
template <class Listener>
struct Running {
  using Socket = typename Listener::Socket;
  explicit Running(wsgate::platform::ExecutorSource connections = {})
      : listener(std::make_shared<Listener>(io.get_executor(), std::move(connections))) {}
  ~Running() {
    listener->Stop();
    if (run.valid()) run.wait_for(kPatience);
    work.reset();
    thread.join();
  }

  std::optional<ListenFailure> ListenTcp(std::string host, std::string port,
                                         PortSpelling spelling = PortSpelling::Number) {
    return asio::co_spawn(io, listener->ListenTcp(HostPort{std::move(host), std::move(port)}, spelling),
                          asio::use_future)
        .get();
  }

  void Start() {
    run = asio::co_spawn(
        io,
        listener->Run(
            [this](Socket socket) {
              std::lock_guard lock(hand.mutex);
              hand.sockets.push_back(std::move(socket));
              hand.changed.notify_all();
            },
            [this](const AcceptFailure& failure) {
              std::lock_guard lock(hand.mutex);
              hand.failures.push_back(failure);
              hand.changed.notify_all();
            }),
        asio::use_future);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<Listener> listener;
  Hand<Socket> hand;
  std::future<bool> run;
};

TEST(Listener, ANameWithBothFamiliesListensOnItsIpv4Address) {
  asio::io_context lookup;
  tcp::resolver resolver(lookup);
  boost::system::error_code ec;
  bool v4 = false, v6 = false;
  for (const auto& entry : resolver.resolve("localhost", "0", tcp::resolver::passive, ec)) {
    v4 = v4 || entry.endpoint().address().is_v4();
    v6 = v6 || entry.endpoint().address().is_v6();
  }
  if (!v4 || !v6) GTEST_SKIP() << "localhost does not resolve to both families here";
  for (bool control : {false, true}) {
    SCOPED_TRACE(control ? "stream listener" : "tcp listener");
    if (control) {
      Running<StreamListener> running;
      ASSERT_FALSE(running.ListenTcp("localhost", "0", PortSpelling::NumberOrServiceName));
      EXPECT_EQ(running.listener->LocalEndpoint().protocol().family(), AF_INET);
    } else {
      Running<TcpListener> running;
      ASSERT_FALSE(running.ListenTcp("localhost", "0"));
      EXPECT_TRUE(running.listener->LocalEndpoint().address().is_v4());
    }
  }
}

TEST(Listener, AnEmptyHostListensOnEveryInterfaceOfBothFamilies) {
  Running<TcpListener> running;
  ASSERT_FALSE(running.ListenTcp("", "0"));
  running.Start();
  const unsigned short port = running.listener->LocalEndpoint().port();
  Clients clients;
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    clients.Connect(endpoint(address, port));
  }
  EXPECT_TRUE(running.hand.WaitFor([](auto& hand) { return hand.sockets.size() == 2; }));
}

TEST(Listener, FailuresSayWhichStepFailed) {
  Running<TcpListener> taken;
  ASSERT_FALSE(taken.ListenTcp("127.0.0.1", "0"));
  const std::string takenPort = std::to_string(taken.listener->LocalEndpoint().port());
  struct Case {
    const char* host;
    std::string port;
    PortSpelling spelling;
    ListenFailure::Step step;
  };
  const Case cases[] = {
      {"127.0.0.1", takenPort, PortSpelling::Number, ListenFailure::Step::Bind},
      {"192.0.2.1", "0", PortSpelling::Number, ListenFailure::Step::Bind},  // no interface has it
      {"no.such.host.invalid", "1", PortSpelling::NumberOrServiceName, ListenFailure::Step::Resolve},
      {"127.0.0.1", "http", PortSpelling::Number, ListenFailure::Step::Resolve},
      {"127.0.0.1", "-1", PortSpelling::NumberOrServiceName, ListenFailure::Step::Resolve},
      {"127.0.0.1\n", "0", PortSpelling::Number, ListenFailure::Step::Resolve},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + c.port);
    Running<TcpListener> running;
    const auto failure = running.ListenTcp(c.host, c.port, c.spelling);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step);
    EXPECT_FALSE(failure->message.empty());
    EXPECT_EQ(running.listener->LocalEndpoint(), tcp::endpoint{});
    running.Start();
    EXPECT_EQ(running.run.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(running.run.get()) << "Run without a listening socket";
  }
}

asio::execution_context* contextOf(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

// Four connections over two contexts: each on a strand of its own over the
// context's own executor (a strand over any_io_executor would cost a heap
// block per copy), the contexts taken in turn.
template <class Listener>
void expectAStrandPerConnectionOnTheNextContext(const std::function<void(Running<Listener>&)>& listen,
                                                const std::function<void(Running<Listener>&)>& connect) {
  IoContextPool pool(2);
  std::thread poolThread([&pool] { pool.Run(); });
  {
    Running<Listener> running([&pool] { return pool.Next(); });
    listen(running);
    running.Start();
    for (int i = 0; i < 4; ++i) connect(running);
    ASSERT_TRUE(running.hand.WaitFor([](auto& hand) { return hand.sockets.size() == 4; }));
    using Strand = asio::strand<asio::io_context::executor_type>;
    std::vector<Strand> strands;
    for (auto& socket : running.hand.sockets) {
      const Strand* strand = socket.get_executor().template target<Strand>();
      ASSERT_NE(strand, nullptr) << "not a strand over an io_context's executor";
      strands.push_back(*strand);
    }
    for (std::size_t i = 0; i < strands.size(); ++i) {
      for (std::size_t j = i + 1; j < strands.size(); ++j) EXPECT_FALSE(strands[i] == strands[j]) << i << " " << j;
    }
    std::vector<asio::execution_context*> contexts;
    for (auto& socket : running.hand.sockets) contexts.push_back(contextOf(socket.get_executor()));
    EXPECT_NE(contexts[0], contexts[1]);
    EXPECT_EQ(contexts[0], contexts[2]);
    EXPECT_EQ(contexts[1], contexts[3]);
    running.hand.sockets.clear();  // before their contexts go
  }
  pool.Stop();
  poolThread.join();
}

TEST(Listener, EachConnectionGetsAStrandOfItsOwnOnTheNextContext) {
  {
    SCOPED_TRACE("tcp listener");
    Clients clients;
    expectAStrandPerConnectionOnTheNextContext<TcpListener>(
        [](auto& running) { ASSERT_FALSE(running.ListenTcp("127.0.0.1", "0")); },
        [&clients](auto& running) { clients.Connect(running.listener->LocalEndpoint()); });
  }
  {
    SCOPED_TRACE("stream listener over tcp");
    Clients clients;
    expectAStrandPerConnectionOnTheNextContext<StreamListener>(
        [](auto& running) { ASSERT_FALSE(running.ListenTcp("127.0.0.1", "0")); },
        [&clients](auto& running) { clients.Connect(running.listener->LocalEndpoint()); });
  }
  {
    SCOPED_TRACE("stream listener over a unix socket");
    const std::string path = socketPath("strands");
    Clients clients;
    expectAStrandPerConnectionOnTheNextContext<StreamListener>(
        [&path](auto& running) { ASSERT_FALSE(running.listener->ListenUnix(path)); },
        [&clients, &path](auto&) { clients.Connect(asio::local::stream_protocol::endpoint(path)); });
    EXPECT_FALSE(std::filesystem::exists(path)) << "Stop leaves the socket file";
  }
}

TEST(Listener, AUnixSocketFileIsMadeByListenAndRemovedByStopOnly) {
  const std::string path = socketPath("file");
  {
    Running<StreamListener> running;
    ASSERT_FALSE(running.listener->ListenUnix(path));
    EXPECT_TRUE(std::filesystem::is_socket(path));
    // A second listener on the same path fails the bind and leaves the first one's file.
    Running<StreamListener> second;
    const auto failure = second.listener->ListenUnix(path);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, ListenFailure::Step::Bind);
    second.listener->Stop();
    second.Start();
    ASSERT_EQ(second.run.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(std::filesystem::is_socket(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  struct Case {
    std::string path;
    ListenFailure::Step step;
    bool existsAfter;
  };
  const std::string plainFile = socketPath("plain");
  std::ofstream(plainFile) << "not a socket";
  const Case cases[] = {
      {plainFile, ListenFailure::Step::Bind, true},
      {socketPath("no-such-dir") + "/socket", ListenFailure::Step::Bind, false},
      {"/" + std::string(200, 'x'), ListenFailure::Step::Open, false},  // longer than a socket address holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Running<StreamListener> running;
    const auto failure = running.listener->ListenUnix(c.path);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step);
    EXPECT_FALSE(failure->message.empty());
    running.listener->Stop();
    running.Start();
    ASSERT_EQ(running.run.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(std::filesystem::exists(c.path), c.existsAfter);
  }
  std::filesystem::remove(plainFile);
}

// Takes every free descriptor of the process, so that an accept fails with
// EMFILE, and gives them back when it goes.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
    error_ = errno;
  }
  ~DescriptorExhaustion() {
    for (int fd : taken_) ::close(fd);
  }
  int Error() const { return error_; }

 private:
  std::vector<int> taken_;
  int error_ = 0;
};

// Lowers the descriptor limit for the test, so that exhausting it is quick.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(limit, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(Listener, FailedAcceptsPauseLongerWhileTheyRepeatAndShortAgainAfterASuccess) {
  Running<TcpListener> running;
  ASSERT_FALSE(running.ListenTcp("127.0.0.1", "0"));
  running.Start();
  DescriptorLimit limit(256);
  Clients clients;
  std::size_t failuresBefore = 0;
  // Where this round's row of failures starts: a failure of the previous
  // row may come after that round looked. Without a reset by the success
  // between, no failure starts a row and none is found.
  const auto rowStart = [&failuresBefore](const std::vector<AcceptFailure>& failures) {
    std::size_t start = failuresBefore;
    while (start < failures.size() && !failures[start].firstInRow) ++start;
    return start;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The client's socket is made first: only its connect happens with no descriptor left.
    const int client = clients.Open(AF_INET);
    {
      DescriptorExhaustion exhaustion;
      ASSERT_EQ(exhaustion.Error(), EMFILE);
      clients.ConnectOpened(client, running.listener->LocalEndpoint());
      ASSERT_TRUE(running.hand.WaitFor([&](auto& hand) { return rowStart(hand.failures) + 3 <= hand.failures.size(); }));
    }
    // One more connection once descriptors are back: a success after the
    // failures, even where a descriptor another thread freed let the first
    // connection in before them (the failures are then of later accepts,
    // which fail with EMFILE whether or not a connection waits).
    clients.Connect(running.listener->LocalEndpoint());
    ASSERT_TRUE(running.hand.WaitFor([&](auto& hand) { return hand.sockets.size() == 2 * (std::size_t(round) + 1); }));
    std::lock_guard lock(running.hand.mutex);
    const auto& failures = running.hand.failures;
    const std::size_t start = rowStart(failures);
    const std::chrono::milliseconds expected[] = {5ms, 10ms, 20ms};
    for (std::size_t i = 0; i < 3; ++i) {
      const AcceptFailure& failure = failures[start + i];
      EXPECT_EQ(failure.error, boost::system::errc::too_many_files_open) << failure.error.message();
      EXPECT_EQ(failure.pause, expected[i]) << i;
      EXPECT_EQ(failure.firstInRow, i == 0) << i;
    }
    failuresBefore = failures.size();
  }
}

}  // namespace
