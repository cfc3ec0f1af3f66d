// wsload: opens many WebSocket connections to one URL and drives them in one of
// six modes, then prints its figures as one JSON object on the last line.
//
//   hold       connect, answer pings, wait until standard input ends (or --max-seconds)
//   echo       closed loop: each connection sends a message, waits for one back, repeats
//   flood      each connection sends back to back (TCP flow control is the only brake);
//              at the end each finishes the message it is writing and closes with the
//              close handshake, so "sent" counts whole messages the server has read
//   broadcast  connect, then send "SET * <message>" in a closed loop to a RESP port
//              (--trigger) and time until every connection has received a message
//   burst      one connection (--connections 1, with --uuid-prefix); sends --pushes
//              "SET <its uuid> <message>" to --trigger in batches of --batch, each
//              batch after the replies to the previous one, and counts what arrives.
//              It reads from the start, or with --read-after-pushes 1 only once every
//              SET is answered; --pause-ms M after every --pause-every messages. It
//              stops when all arrived, --quiet-seconds after the last message, or at
//              --max-seconds. With --stamp 1 each message starts with its send time,
//              and the arrivals give latencies; with --window W at most W messages are
//              sent and not yet arrived (a closed loop with --batch 1 --window 1)
//   group      every connection (with --uuid-prefix) joins --group by one "GROUP ADD"
//              to --trigger; then, for --rounds rounds, one "GROUP SET <group> <message>"
//              and the same message as one "SET <uuid> <message>" per connection,
//              pipelined in one write, in turn (which goes first alternates), each
//              once every connection has had the one before; it times each from the
//              first byte sent until its reply(ies) and until the last connection has it
//
// --url may list several URLs separated by commas: connection i goes to URL i mod count.
// Source addresses rotate over 127.0.0.1 .. 127.0.0.<sources>, each socket bound
// with IP_BIND_ADDRESS_NO_PORT, so the count is not held to one ephemeral-port range.
// --uuid-prefix p adds "uuid=p<index>" to the query; --first-index lets several
// processes share one run (one process's open-file limit) with distinct uuids.
// Before the figures, a line {"event":"connected",...} tells a driving script that
// every connection is up. A wss:// URL runs every mode over TLS.
// --deflate 1 offers permessage-deflate (Beast's client offer) and inflates what
// arrives deflated; --message TEXT sends TEXT instead of --message-size letters.
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/args.h"
#include "streams.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxLatencySamples = 20'000'000;
constexpr auto kDrainQuiet = std::chrono::milliseconds(300);
constexpr auto kDrainLimit = std::chrono::seconds(5);
// When the flood stops, the socket buffers may hold a backlog the server reads
// only as fast as it can pass the messages on.
constexpr auto kFloodCloseLimit = std::chrono::seconds(120);

// One server the connections go to.
struct Server {
  std::string host;
  std::string port;
  bool tls = false;
  std::string target;  // path and query without the uuid
  tcp::endpoint endpoint;
};

struct Settings {
  std::vector<Server> servers;
  bool tls = false;  // every server is wss://
  std::string uuid_prefix;
  std::string origin;
  std::string mode;
  std::string trigger;
  tcp::endpoint trigger_endpoint;
  int connections = 0;
  int first_index = 0;  // lets several wsload processes share one run with distinct uuids
  int sources = 0;
  int threads = 0;
  int connect_concurrency = 0;
  std::size_t message_size = 0;
  std::string message_text;  // empty: --message-size letters
  bool deflate = false;
  double duration = 0;
  double max_seconds = 0;
  double connect_timeout = 0;
  int pushes = 0;
  int batch = 0;
  bool read_after_pushes = false;
  int pause_every = 0;
  int pause_ms = 0;
  double quiet_seconds = 0;
  bool stamp = false;
  int window = 0;  // 0: no bound on the messages in flight
  std::string group;
  int rounds = 0;
};

// The send time at the start of a stamped message: nanoseconds of the steady
// clock, zero-padded to a fixed width so every command has the same length.
constexpr std::size_t kStampDigits = 19;

Server parse_server(const std::string& url) {
  Server server;
  server.tls = url.rfind("wss://", 0) == 0;
  const std::string scheme = server.tls ? "wss://" : "ws://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("url must start with ws:// or wss://");
  auto rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  server.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto hp = bench::split_host_port(rest.substr(0, slash));
  server.host = hp.host;
  server.port = hp.port;
  server.endpoint =
      tcp::endpoint(asio::ip::make_address(server.host), static_cast<unsigned short>(std::stoi(server.port)));
  return server;
}

Settings parse_settings(int argc, char** argv) {
  bench::Args args(argc, argv,
                   {{"url", "ws://127.0.0.1:8080/proxy"},
                    {"connections", "1"},
                    {"first-index", "0"},
                    {"mode", "hold"},
                    {"sources", "254"},
                    {"threads", "4"},
                    {"connect-concurrency", "256"},
                    {"message-size", "200"},
                    {"message", ""},
                    {"deflate", "0"},
                    {"duration", "5"},
                    {"max-seconds", "60"},
                    {"connect-timeout", "120"},
                    {"uuid-prefix", ""},
                    {"origin", ""},
                    {"trigger", ""},
                    {"pushes", "5000"},
                    {"batch", "50"},
                    {"read-after-pushes", "0"},
                    {"pause-every", "0"},
                    {"pause-ms", "0"},
                    {"quiet-seconds", "3"},
                    {"stamp", "0"},
                    {"window", "0"},
                    {"group", "bench"},
                    {"rounds", "20"}});
  Settings s;
  std::stringstream urls(args.text("url"));
  for (std::string url; std::getline(urls, url, ',');) s.servers.push_back(parse_server(url));
  if (s.servers.empty()) throw std::invalid_argument("--url needs at least one URL");
  s.tls = s.servers.front().tls;
  for (const Server& server : s.servers)
    if (server.tls != s.tls) throw std::invalid_argument("--url: all ws:// or all wss://");
  s.mode = args.text("mode");
  if (s.mode != "hold" && s.mode != "echo" && s.mode != "flood" && s.mode != "broadcast" && s.mode != "burst" &&
      s.mode != "group")
    throw std::invalid_argument("mode must be hold, echo, flood, broadcast, burst or group");
  s.trigger = args.text("trigger");
  if (s.mode == "broadcast" || s.mode == "burst" || s.mode == "group") {
    if (s.trigger.empty()) throw std::invalid_argument(s.mode + " needs --trigger host:port");
    auto trigger = bench::split_host_port(s.trigger);
    s.trigger_endpoint = tcp::endpoint(asio::ip::make_address(trigger.host),
                                       static_cast<unsigned short>(std::stoi(trigger.port)));
  }
  s.uuid_prefix = args.text("uuid-prefix");
  s.origin = args.text("origin");
  s.connections = static_cast<int>(args.integer("connections"));
  s.first_index = static_cast<int>(args.integer("first-index"));
  s.sources = std::clamp(static_cast<int>(args.integer("sources")), 1, 254);
  s.threads = std::max(1, static_cast<int>(args.integer("threads")));
  s.connect_concurrency = std::max(1, static_cast<int>(args.integer("connect-concurrency")));
  s.message_size = static_cast<std::size_t>(args.integer("message-size"));
  s.message_text = args.text("message");
  if (!s.message_text.empty()) s.message_size = s.message_text.size();
  s.deflate = args.integer("deflate") != 0;
  s.duration = args.real("duration");
  s.max_seconds = args.real("max-seconds");
  s.connect_timeout = args.real("connect-timeout");
  s.pushes = static_cast<int>(args.integer("pushes"));
  s.batch = std::max(1, static_cast<int>(args.integer("batch")));
  s.read_after_pushes = args.integer("read-after-pushes") != 0;
  s.pause_every = static_cast<int>(args.integer("pause-every"));
  s.pause_ms = static_cast<int>(args.integer("pause-ms"));
  s.quiet_seconds = args.real("quiet-seconds");
  s.stamp = args.integer("stamp") != 0;
  s.window = static_cast<int>(args.integer("window"));
  s.group = args.text("group");
  s.rounds = std::max(1, static_cast<int>(args.integer("rounds")));
  if (s.mode == "burst" && (s.connections != 1 || s.uuid_prefix.empty()))
    throw std::invalid_argument("burst needs --connections 1 and a --uuid-prefix");
  if (s.mode == "group" && s.uuid_prefix.empty()) throw std::invalid_argument("group needs a --uuid-prefix");
  if (s.stamp && s.message_size < kStampDigits)
    throw std::invalid_argument("--stamp needs a --message-size of at least " + std::to_string(kStampDigits));
  if (s.window > 0 && s.window < s.batch) throw std::invalid_argument("--window must be at least --batch");
  return s;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Everything one io thread owns; counters are atomics only so the main thread can watch them.
struct Worker {
  asio::io_context ctx{1};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::int64_t> last_receive_ns{0};
  std::vector<std::uint32_t> latencies_us;
  asio::steady_timer gate{ctx, Clock::time_point::max()};
  // Woken at each arrival, for a push loop waiting on its window.
  asio::steady_timer arrival{ctx, Clock::time_point::max()};
  bool gate_open = false;
  std::vector<int> indices;
  std::size_t next_index = 0;
};

struct Shared {
  Settings s;
  std::string message;
  std::unique_ptr<asio::ssl::context> tls;  // with wss:// URLs
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  std::atomic<int> closed_by_peer{0};
  std::atomic<int> covered{0};
  std::atomic<int> flooding{0};
  std::atomic<std::int64_t> covered_at_ns{-1};
  std::atomic<std::int64_t> trigger_start_ns{0};
  std::atomic<std::uint64_t> broadcasts{0};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::int64_t> answered_at_ns{0};
  std::atomic<std::int64_t> reading_since_ns{0};
  std::atomic<bool> trigger_done{false};
  std::atomic<bool> stop{false};
  // group mode, ms per round, written by its one coroutine and read once it is done.
  std::vector<double> group_set_ms, group_set_reply_ms, sets_ms, sets_reply_ms;
  std::mutex error_mutex;
  std::string first_error;

  void note_error(const std::string& what) {
    std::lock_guard lock(error_mutex);
    if (first_error.empty()) first_error = what;
  }
};

// One command as a RESP array of bulk strings.
std::string resp_command(const std::vector<std::string_view>& parts) {
  std::string command = "*" + std::to_string(parts.size()) + "\r\n";
  for (std::string_view part : parts) {
    command += "$" + std::to_string(part.size()) + "\r\n";
    command += part;
    command += "\r\n";
  }
  return command;
}

std::string make_message(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

asio::awaitable<void> wait_for_gate(Worker& w) {
  if (w.gate_open) co_return;
  error_code ec;
  co_await w.gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Counts every message that arrives until the connection ends; pings are
// answered by the stream while this read is pending.
template <class Ws>
asio::awaitable<void> read_loop(Shared& sh, Worker& w, std::shared_ptr<Ws> ws) {
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    buffer.clear();
    w.received.fetch_add(1, std::memory_order_relaxed);
    w.last_receive_ns.store(now_ns(), std::memory_order_relaxed);
    if (first) {
      first = false;
      if (sh.covered.fetch_add(1) + 1 == sh.connected.load()) {
        std::int64_t unset = -1;
        sh.covered_at_ns.compare_exchange_strong(unset, now_ns());
      }
    }
  }
  if (!sh.stop) sh.closed_by_peer.fetch_add(1);
}

template <class Ws>
asio::awaitable<void> echo_loop(Shared& sh, Worker& w, std::shared_ptr<Ws> ws) {
  co_await wait_for_gate(w);
  beast::flat_buffer buffer;
  const std::size_t cap = kMaxLatencySamples / static_cast<std::size_t>(sh.s.threads);
  while (!sh.stop) {
    error_code ec;
    auto start = Clock::now();
    co_await ws->async_write(asio::buffer(sh.message), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!sh.stop) {
        sh.closed_by_peer.fetch_add(1);
        sh.note_error("echo: " + ec.message());
      }
      co_return;
    }
    buffer.clear();
    if (sh.stop) break;
    w.replies.fetch_add(1, std::memory_order_relaxed);
    if (w.latencies_us.size() < cap)
      w.latencies_us.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  }
}

template <class Ws>
asio::awaitable<void> flood_loop(Shared& sh, Worker& w, std::shared_ptr<Ws> ws) {
  sh.flooding.fetch_add(1);
  co_await wait_for_gate(w);
  while (!sh.stop) {
    error_code ec;
    co_await ws->async_write(asio::buffer(sh.message), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!sh.stop) sh.note_error("flood: " + ec.message());
      break;
    }
    w.sent.fetch_add(1, std::memory_order_relaxed);
  }
  // The server answers the close frame only once it has read every message before it.
  error_code ec;
  if (sh.stop) co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) sh.note_error("flood close: " + ec.message());
  sh.flooding.fetch_sub(1);
}

void record_latency(Worker& w, const beast::flat_buffer& buffer, std::int64_t arrived_ns) {
  const auto* data = static_cast<const char*>(buffer.data().data());
  if (buffer.size() < kStampDigits || w.latencies_us.size() >= kMaxLatencySamples) return;
  std::int64_t sent_ns = 0;
  for (std::size_t i = 0; i < kStampDigits; ++i) sent_ns = sent_ns * 10 + (data[i] - '0');
  w.latencies_us.push_back(static_cast<std::uint32_t>((arrived_ns - sent_ns) / 1000));
}

// Reads at its own pace: from when the gate opens, pausing after every --pause-every messages.
template <class Ws>
asio::awaitable<void> paced_read_loop(Shared& sh, Worker& w, std::shared_ptr<Ws> ws) {
  co_await wait_for_gate(w);
  sh.reading_since_ns = now_ns();
  beast::flat_buffer buffer;
  asio::steady_timer pause(w.ctx);
  for (std::uint64_t count = 1;; ++count) {
    error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const auto arrived = now_ns();
    if (sh.s.stamp) record_latency(w, buffer, arrived);
    buffer.clear();
    w.received.fetch_add(1, std::memory_order_relaxed);
    w.last_receive_ns.store(arrived, std::memory_order_relaxed);
    w.arrival.cancel();
    if (sh.s.pause_every > 0 && count % static_cast<std::uint64_t>(sh.s.pause_every) == 0) {
      pause.expires_after(std::chrono::milliseconds(sh.s.pause_ms));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (!sh.stop) sh.closed_by_peer.fetch_add(1);
}

template <class Ws>
asio::awaitable<bool> open_connection(Shared& sh, Ws& ws, int index) {
  auto& socket = beast::get_lowest_layer(ws);
  error_code ec;
  socket.open(tcp::v4(), ec);
  int one = 1;
  if (!ec && setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0)
    ec = error_code(errno, boost::system::system_category());
  if (!ec) {
    auto source = asio::ip::address_v4(0x7f000001u + static_cast<std::uint32_t>(index % sh.s.sources));
    socket.bind(tcp::endpoint(source, 0), ec);
  }
  const Server& server = sh.s.servers[static_cast<std::size_t>(index) % sh.s.servers.size()];
  if (!ec) co_await socket.async_connect(server.endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await bench::secure(ws, ec);
  if (!ec) {
    if (!sh.s.origin.empty()) {
      ws.set_option(websocket::stream_base::decorator(
          [origin = sh.s.origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    }
    if (sh.s.deflate) {
      websocket::permessage_deflate offer;
      offer.client_enable = true;
      ws.set_option(offer);
    }
    std::string target = server.target;
    if (!sh.s.uuid_prefix.empty()) {
      target += target.find('?') == std::string::npos ? '?' : '&';
      target += "uuid=" + sh.s.uuid_prefix + std::to_string(index);
    }
    co_await ws.async_handshake(server.host + ":" + server.port, target, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    sh.note_error("connect: " + ec.message());
    co_return false;
  }
  co_return true;
}

// One of the worker's connect slots: opens its share of connections one after
// another, so at most --connect-concurrency handshakes are in flight in all.
template <class Ws>
asio::awaitable<void> connect_slot(Shared& sh, Worker& w) {
  while (w.next_index < w.indices.size() && !sh.stop) {
    int index = w.indices[w.next_index++];
    auto ws = bench::new_stream<Ws>(w.ctx, sh.tls.get());
    if (!co_await open_connection(sh, *ws, index)) {
      sh.failed.fetch_add(1);
      continue;
    }
    ws->text(true);
    sh.connected.fetch_add(1);
    const auto& mode = sh.s.mode;
    if (mode == "echo") {
      asio::co_spawn(w.ctx, echo_loop(sh, w, ws), asio::detached);
    } else if (mode == "burst") {
      asio::co_spawn(w.ctx, paced_read_loop(sh, w, ws), asio::detached);
    } else {
      asio::co_spawn(w.ctx, read_loop(sh, w, ws), asio::detached);
      if (mode == "flood") asio::co_spawn(w.ctx, flood_loop(sh, w, ws), asio::detached);
    }
  }
}

// Sends "SET * <message>" and waits for its one-line reply, again and again,
// until every connection has had a message and --duration has passed (or
// --max-seconds has).
asio::awaitable<void> trigger_loop(Shared& sh, Worker& w) {
  error_code ec;
  tcp::socket socket(w.ctx);
  co_await socket.async_connect(sh.s.trigger_endpoint, asio::redirect_error(asio::use_awaitable, ec));
  const std::string command = resp_command({"SET", "*", sh.message});
  std::string reply;
  auto start = Clock::now();
  sh.trigger_start_ns = now_ns();
  while (!ec && !sh.stop) {
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    bool covered = sh.covered_at_ns.load() >= 0;
    if ((covered && elapsed >= sh.s.duration) || elapsed >= sh.s.max_seconds) break;
    co_await asio::async_write(socket, asio::buffer(command), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n",
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (reply[0] != '+') sh.note_error("trigger reply: " + reply.substr(0, n - 2));
    reply.erase(0, n);
    sh.broadcasts.fetch_add(1);
  }
  if (ec) sh.note_error("trigger: " + ec.message());
  sh.trigger_done = true;
}

// Waits until `count` more messages fit in --window; false when nothing arrived
// for --quiet-seconds (messages lost on the way).
asio::awaitable<bool> wait_for_window(Shared& sh, Worker& w, std::uint64_t pushed, int count) {
  if (sh.s.window <= 0) co_return true;
  const auto quiet = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sh.s.quiet_seconds));
  while (pushed - w.received.load() + static_cast<std::uint64_t>(count) > static_cast<std::uint64_t>(sh.s.window)) {
    const auto before = w.received.load();
    w.arrival.expires_after(quiet);
    error_code ec;
    co_await w.arrival.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && w.received.load() == before) co_return false;
  }
  co_return true;
}

// The SET of one push; stamped with the time of the call when --stamp is on.
std::string push_command(const Shared& sh, const std::string& uuid) {
  std::string message = sh.message;
  if (sh.s.stamp) {
    auto digits = std::to_string(now_ns());
    message.replace(0, kStampDigits, std::string(kStampDigits - digits.size(), '0') + digits);
  }
  return resp_command({"SET", uuid, message});
}

// Sends --pushes "SET <uuid> <message>" in batches of --batch, each batch once
// every reply to the previous one is in (and it fits in --window).
asio::awaitable<void> push_loop(Shared& sh, Worker& w) {
  error_code ec;
  tcp::socket socket(w.ctx);
  co_await socket.async_connect(sh.s.trigger_endpoint, asio::redirect_error(asio::use_awaitable, ec));
  // A batch's last segment must not wait for the ack of the ones before it, as a RESP client's would not.
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  const auto uuid = sh.s.uuid_prefix + std::to_string(sh.s.first_index);
  const std::string command = push_command(sh, uuid);
  std::string batch;
  std::string reply;
  sh.trigger_start_ns = now_ns();
  for (int pushed = 0; !ec && !sh.stop && pushed < sh.s.pushes;) {
    int count = std::min(sh.s.batch, sh.s.pushes - pushed);
    if (!co_await wait_for_window(sh, w, static_cast<std::uint64_t>(pushed), count)) {
      sh.note_error("window: nothing arrived for --quiet-seconds");
      break;
    }
    batch.clear();
    for (int i = 0; i < count; ++i) batch += sh.s.stamp ? push_command(sh, uuid) : command;
    co_await asio::async_write(socket, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
    for (int i = 0; i < count && !ec; ++i) {
      auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n",
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (reply[0] != '+') sh.note_error("push reply: " + reply.substr(0, n - 2));
      reply.erase(0, n);
      sh.answered.fetch_add(1);
    }
    pushed += count;
  }
  if (ec) sh.note_error("push: " + ec.message());
  sh.answered_at_ns = now_ns();
  sh.trigger_done = true;
}

// Waits until standard input ends or the time runs out.
void wait_for_stdin_end(double max_seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(max_seconds);
  char scratch[256];
  while (Clock::now() < deadline) {
    pollfd fd{0, POLLIN, 0};
    if (poll(&fd, 1, 100) > 0) {
      if (read(0, scratch, sizeof scratch) <= 0) return;
    }
  }
}

template <class Predicate>
bool wait_until(Predicate done, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::uint64_t sum(std::vector<std::unique_ptr<Worker>>& workers, std::atomic<std::uint64_t> Worker::*counter) {
  std::uint64_t total = 0;
  for (auto& w : workers) total += ((*w).*counter).load();
  return total;
}

// Waits until the connections have received `total` messages in all; the time the
// last one arrived, or 0 when they did not within --max-seconds.
asio::awaitable<std::int64_t> wait_for_receipts(Shared& sh, Worker& w, std::vector<std::unique_ptr<Worker>>& workers,
                                                std::uint64_t total) {
  constexpr auto kPoll = std::chrono::microseconds(200);
  const auto deadline = Clock::now() + std::chrono::duration<double>(sh.s.max_seconds);
  asio::steady_timer poll(w.ctx);
  while (sum(workers, &Worker::received) < total) {
    if (Clock::now() >= deadline || sh.stop) co_return 0;
    poll.expires_after(kPoll);
    error_code ec;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::int64_t last = 0;
  for (auto& each : workers) last = std::max(last, each->last_receive_ns.load());
  co_return last;
}

// Sends `command` and reads `replies` one-line replies; false (and an error noted)
// when one is not `expected` or the connection fails.
asio::awaitable<bool> exchange(Shared& sh, tcp::socket& socket, std::string& buffer, const std::string& command,
                               int replies, std::string_view expected) {
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(command), asio::redirect_error(asio::use_awaitable, ec));
  for (int i = 0; i < replies && !ec; ++i) {
    auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n",
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (std::string_view(buffer).substr(0, n - 2) != expected) {
      sh.note_error("group reply: " + buffer.substr(0, n - 2) + " (expected " + std::string(expected) + ")");
      co_return false;
    }
    buffer.erase(0, n);
  }
  if (ec) sh.note_error("group: " + ec.message());
  co_return !ec;
}

// Puts every connection in --group, then times GROUP SET against one SET per member,
// in turn, for --rounds rounds.
asio::awaitable<void> group_loop(Shared& sh, Worker& w, std::vector<std::unique_ptr<Worker>>& workers) {
  error_code ec;
  tcp::socket socket(w.ctx);
  co_await socket.async_connect(sh.s.trigger_endpoint, asio::redirect_error(asio::use_awaitable, ec));
  // The last segment of a pipeline must not wait for the ack of the ones before it, as a RESP client's would not.
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  if (ec) {
    sh.note_error("group: " + ec.message());
    sh.trigger_done = true;
    co_return;
  }
  std::vector<std::string> uuids;
  for (int i = 0; i < sh.s.connections; ++i) uuids.push_back(sh.s.uuid_prefix + std::to_string(sh.s.first_index + i));
  std::vector<std::string_view> add_parts{"GROUP", "ADD", sh.s.group};
  add_parts.insert(add_parts.end(), uuids.begin(), uuids.end());
  const std::string add = resp_command(add_parts);
  const std::string members = ":" + std::to_string(sh.connected.load());
  const std::string group_set = resp_command({"GROUP", "SET", sh.s.group, sh.message});
  std::string sets;
  for (const auto& uuid : uuids) sets += resp_command({"SET", uuid, sh.message});
  std::string buffer;
  bool ok = co_await exchange(sh, socket, buffer, add, 1, members);
  auto ms_since = [](std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e6; };
  std::uint64_t expected = sum(workers, &Worker::received);
  sh.trigger_start_ns = now_ns();
  for (int round = 0; ok && round < 2 * sh.s.rounds; ++round) {
    const bool by_group = (round % 2 == 0) == ((round / 2) % 2 == 0);
    const auto start = now_ns();
    ok = by_group ? co_await exchange(sh, socket, buffer, group_set, 1, members)
                  : co_await exchange(sh, socket, buffer, sets, sh.s.connections, "+OK");
    const auto replied = now_ns();
    expected += static_cast<std::uint64_t>(sh.connected.load());
    const auto last = ok ? co_await wait_for_receipts(sh, w, workers, expected) : 0;
    if (ok && last == 0) {
      sh.note_error("group: not every connection got its message within --max-seconds");
      ok = false;
    }
    if (!ok) break;
    (by_group ? sh.group_set_ms : sh.sets_ms).push_back(ms_since(start, std::max(last, replied)));
    (by_group ? sh.group_set_reply_ms : sh.sets_reply_ms).push_back(ms_since(start, replied));
  }
  sh.trigger_done = true;
}

std::string json_list(const std::vector<double>& values) {
  std::string out = "[";
  for (double value : values) out += (out.size() > 1 ? "," : "") + std::to_string(value);
  return out + "]";
}

// The workers' latency samples as {"p50":..,"p90":..,"p99":..,"max":..} in microseconds.
std::string latency_json(std::vector<std::unique_ptr<Worker>>& workers) {
  std::vector<std::uint32_t> all;
  for (auto& w : workers) all.insert(all.end(), w->latencies_us.begin(), w->latencies_us.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> std::uint32_t {
    return all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  return "{\"p50\":" + std::to_string(pct(0.50)) + ",\"p90\":" + std::to_string(pct(0.90)) +
         ",\"p99\":" + std::to_string(pct(0.99)) + ",\"max\":" + std::to_string(all.empty() ? 0 : all.back()) +
         ",\"samples\":" + std::to_string(all.size()) + "}";
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  Shared sh;
  try {
    sh.s = parse_settings(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "wsload: " << e.what() << "\n";
    return 2;
  }
  const auto& s = sh.s;
  sh.message = s.message_text.empty() ? make_message(s.message_size) : s.message_text;
  if (s.tls) sh.tls = bench::tls_client_context();

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < s.threads; ++t) workers.push_back(std::make_unique<Worker>());
  for (int i = 0; i < s.connections; ++i)
    workers[static_cast<std::size_t>(i % s.threads)]->indices.push_back(s.first_index + i);
  int slots = std::max(1, s.connect_concurrency / s.threads);
  auto connect_start = Clock::now();
  for (auto& w : workers)
    for (int k = 0; k < slots; ++k)
      asio::co_spawn(w->ctx, s.tls ? connect_slot<bench::TlsWs>(sh, *w) : connect_slot<bench::PlainWs>(sh, *w),
                     asio::detached);

  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& w : workers) {
    guards.emplace_back(w->ctx.get_executor());
    threads.emplace_back([&ctx = w->ctx] { ctx.run(); });
  }

  wait_until([&] { return sh.connected + sh.failed >= s.connections; }, s.connect_timeout);
  double connect_seconds = std::chrono::duration<double>(Clock::now() - connect_start).count();
  std::cout << "{\"event\":\"connected\",\"connected\":" << sh.connected << ",\"failed\":" << sh.failed << "}"
            << std::endl;

  std::ostringstream figures;
  auto measure_start = Clock::now();
  double flood_seconds = 0;  // the sending time, without the close at the end
  // Lets the connections' loads start (each waits for its worker's gate).
  auto open_gates = [&] {
    for (auto& w : workers)
      asio::post(w->ctx, [&w = *w] {
        w.gate_open = true;
        w.gate.cancel();
      });
  };
  if (s.mode == "hold") {
    wait_for_stdin_end(s.max_seconds);
  } else if (s.mode == "echo" || s.mode == "flood") {
    open_gates();
    std::this_thread::sleep_for(std::chrono::duration<double>(s.duration));
    flood_seconds = std::chrono::duration<double>(Clock::now() - measure_start).count();
    if (s.mode == "flood") {
      sh.stop = true;
      if (!wait_until([&] { return sh.flooding == 0; }, std::chrono::duration<double>(kFloodCloseLimit).count()))
        sh.note_error("flood: the server did not read every message it was sent within the close limit");
    }
  } else if (s.mode == "burst") {
    if (!s.read_after_pushes) open_gates();
    asio::co_spawn(workers[0]->ctx, push_loop(sh, *workers[0]), asio::detached);
    if (!wait_until([&] { return sh.trigger_done.load(); }, s.max_seconds))
      sh.note_error("burst: the SETs were not all answered within --max-seconds");
    if (s.read_after_pushes) open_gates();
    // Done when every push arrived, or nothing came for --quiet-seconds since reading began.
    const auto quiet = static_cast<std::int64_t>(s.quiet_seconds * 1e9);
    wait_until(
        [&] {
          auto received = sum(workers, &Worker::received);
          std::int64_t last = sh.reading_since_ns.load();
          for (auto& w : workers) last = std::max(last, w->last_receive_ns.load());
          return received >= static_cast<std::uint64_t>(s.pushes) || (last > 0 && now_ns() - last > quiet);
        },
        s.max_seconds);
  } else if (s.mode == "group") {
    asio::co_spawn(workers[0]->ctx, group_loop(sh, *workers[0], workers), asio::detached);
    wait_until([&] { return sh.trigger_done.load(); }, s.max_seconds * 2 * s.rounds + 10);
  } else {
    asio::co_spawn(workers[0]->ctx, trigger_loop(sh, *workers[0]), asio::detached);
    wait_until([&] { return sh.trigger_done.load(); }, s.max_seconds + 10);
    // Let the broadcasts in flight arrive: stop once nothing came for a while.
    auto drain_deadline = Clock::now() + kDrainLimit;
    while (Clock::now() < drain_deadline) {
      std::int64_t last = 0;
      for (auto& w : workers) last = std::max(last, w->last_receive_ns.load());
      if (now_ns() - last > std::chrono::nanoseconds(kDrainQuiet).count()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - measure_start).count();
  sh.stop = true;
  for (auto& w : workers) w->ctx.stop();
  for (auto& t : threads) t.join();

  figures << "{\"mode\":" << json_text(s.mode) << ",\"connections\":" << s.connections
          << ",\"connected\":" << sh.connected << ",\"failed\":" << sh.failed
          << ",\"closed_by_peer\":" << sh.closed_by_peer << ",\"connect_seconds\":" << connect_seconds
          << ",\"received\":" << sum(workers, &Worker::received);
  if (s.mode == "echo") {
    auto replies = sum(workers, &Worker::replies);
    figures << ",\"seconds\":" << seconds << ",\"replies\":" << replies
            << ",\"messages_per_s\":" << replies / seconds << ",\"latency_us\":" << latency_json(workers);
  } else if (s.mode == "flood") {
    auto sent = sum(workers, &Worker::sent);
    figures << ",\"seconds\":" << flood_seconds << ",\"close_seconds\":" << seconds - flood_seconds
            << ",\"sent\":" << sent << ",\"sent_per_s\":" << sent / flood_seconds;
  } else if (s.mode == "broadcast") {
    std::int64_t last = 0;
    for (auto& w : workers) last = std::max(last, w->last_receive_ns.load());
    auto start = sh.trigger_start_ns.load();
    double window = last > start ? static_cast<double>(last - start) / 1e9 : 0;
    auto covered_at = sh.covered_at_ns.load();
    auto delivered = sum(workers, &Worker::received);
    figures << ",\"broadcasts\":" << sh.broadcasts << ",\"covered\":" << sh.covered << ",\"time_to_all_ms\":";
    if (covered_at >= 0)
      figures << static_cast<double>(covered_at - start) / 1e6;
    else
      figures << "null";
    figures << ",\"delivered\":" << delivered << ",\"seconds\":" << window
            << ",\"delivered_per_s\":" << (window > 0 ? delivered / window : 0);
  } else if (s.mode == "burst") {
    std::int64_t last = 0;
    for (auto& w : workers) last = std::max(last, w->last_receive_ns.load());
    auto start = sh.trigger_start_ns.load();
    auto ms_since_start = [&](std::int64_t at) { return static_cast<double>(at - start) / 1e6; };
    auto received = sum(workers, &Worker::received);
    figures << ",\"pushes\":" << s.pushes << ",\"answered\":" << sh.answered
            << ",\"answered_ms\":" << ms_since_start(sh.answered_at_ns) << ",\"last_message_ms\":";
    if (last > 0)
      figures << ms_since_start(last);
    else
      figures << "null";
    figures << ",\"time_to_all_ms\":";
    if (received >= static_cast<std::uint64_t>(s.pushes))
      figures << ms_since_start(last);
    else
      figures << "null";
    double window = last > start ? static_cast<double>(last - start) / 1e9 : 0;
    figures << ",\"delivered_per_s\":" << (window > 0 ? received / window : 0);
    if (s.stamp) figures << ",\"latency_us\":" << latency_json(workers);
  } else if (s.mode == "group") {
    figures << ",\"rounds\":" << sh.group_set_ms.size() << ",\"group_set_ms\":" << json_list(sh.group_set_ms)
            << ",\"group_set_reply_ms\":" << json_list(sh.group_set_reply_ms)
            << ",\"sets_ms\":" << json_list(sh.sets_ms) << ",\"sets_reply_ms\":" << json_list(sh.sets_reply_ms);
  } else {
    figures << ",\"seconds\":" << seconds;
  }
  figures << ",\"error\":" << json_text(sh.first_error) << "}";
  std::cout << figures.str() << std::endl;
  // Tearing down tens of thousands of streams one by one only costs time; the
  // kernel closes the sockets.
  std::fflush(nullptr);
  _exit(0);
}
