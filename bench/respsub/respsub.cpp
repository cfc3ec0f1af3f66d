// respsub: opens many RESP connections, SUBSCRIBEs each to one channel and counts
// the message frames that arrive (a "PING" payload is the server's keep-alive, not
// an event). Prints {"event":"subscribed",...} once every confirmation is in; then
// counts until standard input ends (or --max-seconds), waits until nothing came
// for --quiet-seconds (for at most --drain-seconds), and prints its figures as one JSON object on the
// last line.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/args.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Each connection is a coroutine bound to one Worker's io_context, which a single thread runs.
// Bytes collect in a buffer of the connection's own, parse_frame cuts whole frames off its front,
// and the tallies go into the Worker's atomics. Shared holds the target, set before the threads
// start, and the counters main polls for confirmations. main then waits for standard input,
// drains, stops the contexts and joins the threads before it adds up the figures.
constexpr std::size_t kReadChunk = 256 * 1024;
// Eight doublings of the 256 KiB start reach exactly this size; a frame that still does not fit
// ends its connection's loop.
constexpr std::size_t kMaxFrame = 64 * 1024 * 1024;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One thread runs ctx, hence the hint of 1. main reads last_event_ns while that thread still
// writes, so the fields are atomic; a time of 0 means no event yet.
struct Worker {
  asio::io_context ctx{1};
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::int64_t> first_event_ns{0};
  std::atomic<std::int64_t> last_event_ns{0};
};

struct Shared {
  tcp::endpoint server;
  std::string channel;
  std::atomic<int> subscribed{0};
  std::atomic<int> failed{0};
  std::atomic<int> other_frames{0};
  std::atomic<bool> protocol_error{false};
};

enum class Parsed { kIncomplete, kDone, kBad };

// One RESP element at pos: a bulk string, or the text of a simple string,
// error or integer. Arrays are not expected inside subscription frames.
Parsed parse_element(std::string_view data, std::size_t& pos, std::string_view& value) {
  // Needs pos < data.size(). pos moves only on kDone, and value points into data, so it is valid
  // only until the buffer changes.
  auto eol = data.find("\r\n", pos);
  if (eol == std::string_view::npos) return Parsed::kIncomplete;
  char type = data[pos];
  auto head = data.substr(pos + 1, eol - pos - 1);
  if (type == '+' || type == '-' || type == ':') {
    value = head;
    pos = eol + 2;
    return Parsed::kDone;
  }
  if (type != '$') return Parsed::kBad;
  long length = std::stol(std::string(head));
  // A negative length is RESP's null bulk string: no body and no closing CRLF follow, so only the
  // header is skipped.
  if (length < 0) {
    value = {};
    pos = eol + 2;
    return Parsed::kDone;
  }
  auto body = eol + 2;
  // For "$5\r\nhello\r\n" at pos 0, eol is 2 and body 4, so 11 bytes must be present and pos
  // becomes 11.
  if (data.size() < body + static_cast<std::size_t>(length) + 2) return Parsed::kIncomplete;
  value = data.substr(body, static_cast<std::size_t>(length));
  pos = body + static_cast<std::size_t>(length) + 2;
  return Parsed::kDone;
}

// One whole frame; kind is its first element ("subscribe", "message"...), payload its third.
Parsed parse_frame(std::string_view data, std::size_t& pos, std::string_view& kind, std::string_view& payload) {
  if (pos >= data.size()) return Parsed::kIncomplete;
  // Works on a copy, so an incomplete frame leaves pos at its start and is parsed again from there
  // after the next read.
  auto at = pos;
  if (data[at] != '*') {
    auto result = parse_element(data, at, kind);
    if (result == Parsed::kDone) pos = at;
    return result;
  }
  auto eol = data.find("\r\n", at);
  if (eol == std::string_view::npos) return Parsed::kIncomplete;
  // std::stol throws when the count is not a number; subscriber turns that into kBad.
  long count = std::stol(std::string(data.substr(at + 1, eol - at - 1)));
  at = eol + 2;
  for (long i = 0; i < count; ++i) {
    if (at >= data.size()) return Parsed::kIncomplete;
    std::string_view value;
    auto result = parse_element(data, at, value);
    if (result != Parsed::kDone) return result;
    if (i == 0) kind = value;
    if (i == 2) payload = value;
  }
  pos = at;
  return Parsed::kDone;
}

asio::awaitable<void> subscriber(Shared& sh, Worker& w) {
  tcp::socket socket(w.ctx);
  error_code ec;
  co_await socket.async_connect(sh.server, asio::redirect_error(asio::use_awaitable, ec));
  // A RESP array of two bulk strings; each $ gives the byte length of the string after it, so
  // channel "*" becomes "$1\r\n*\r\n".
  std::string command = "*2\r\n$9\r\nSUBSCRIBE\r\n$" + std::to_string(sh.channel.size()) + "\r\n" + sh.channel + "\r\n";
  if (!ec) co_await asio::async_write(socket, asio::buffer(command), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    sh.failed.fetch_add(1);
    co_return;
  }
  std::vector<char> buffer(kReadChunk);
  std::size_t filled = 0;
  for (;;) {
    // Leftovers always sit at the front, so a full buffer means one unfinished frame fills it.
    // Without room the next read would have zero length and bring nothing.
    if (filled == buffer.size()) {
      if (buffer.size() >= kMaxFrame) break;
      buffer.resize(buffer.size() * 2);
    }
    auto n = co_await socket.async_read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    filled += n;
    std::string_view data(buffer.data(), filled);
    std::size_t pos = 0;
    // Tallied locally so that the shared atomics are touched once per read, not once per message.
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;
    for (;;) {
      std::string_view kind;
      std::string_view payload;
      Parsed result;
      try {
        result = parse_frame(data, pos, kind, payload);
      } catch (const std::exception&) {  // a length that is not a number
        result = Parsed::kBad;
      }
      if (result == Parsed::kIncomplete) break;
      if (result == Parsed::kBad) {
        // The flag also ends main's wait for confirmations early.
        sh.protocol_error = true;
        co_return;
      }
      if (kind == "message") {
        if (payload != "PING") {
          ++events;
          bytes += payload.size();
        }
      } else if (kind == "subscribe") {
        sh.subscribed.fetch_add(1);
      } else {
        sh.other_frames.fetch_add(1);
      }
    }
    if (events) {
      // All messages of one read share this timestamp. The exchange succeeds only while the field
      // is 0, so the first time stays, whichever of the worker's connections set it.
      auto now = now_ns();
      std::int64_t unset = 0;
      w.first_event_ns.compare_exchange_strong(unset, now);
      w.last_event_ns.store(now, std::memory_order_relaxed);
      w.events.fetch_add(events, std::memory_order_relaxed);
      w.bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    // Moves the unfinished tail to the front: with filled 1000 and pos 940, 60 bytes stay. The
    // views into the buffer must not be used after this.
    std::copy(buffer.begin() + static_cast<long>(pos), buffer.begin() + static_cast<long>(filled), buffer.begin());
    filled -= pos;
  }
}

void wait_for_stdin_end(double max_seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(max_seconds);
  char scratch[256];
  while (Clock::now() < deadline) {
    pollfd fd{0, POLLIN, 0};
    // The 100 ms timeout lets the deadline be checked even when no input comes. Bytes read are
    // discarded; only end of input or a read error returns early.
    if (poll(&fd, 1, 100) > 0) {
      if (read(0, scratch, sizeof scratch) <= 0) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Shared sh;
  int subscribers = 0;
  int thread_count = 0;
  double max_seconds = 0;
  double drain_seconds = 0;
  double quiet_seconds = 0;
  try {
    bench::Args args(argc, argv,
                     {{"connect", "127.0.0.1:6379"},
                      {"subscribers", "100"},
                      {"channel", "*"},
                      {"threads", "4"},
                      {"max-seconds", "60"},
                      {"drain-seconds", "5"},
                      {"quiet-seconds", "0.3"}});
    auto hp = bench::split_host_port(args.text("connect"));
    // make_address accepts only a numeric address; a host name throws and ends the program with
    // status 2.
    sh.server = tcp::endpoint(asio::ip::make_address(hp.host), static_cast<unsigned short>(std::stoi(hp.port)));
    sh.channel = args.text("channel");
    subscribers = static_cast<int>(args.integer("subscribers"));
    // At least 1, because connections are assigned by i % thread_count.
    thread_count = std::max(1, static_cast<int>(args.integer("threads")));
    max_seconds = args.real("max-seconds");
    drain_seconds = args.real("drain-seconds");
    quiet_seconds = args.real("quiet-seconds");
  } catch (const std::exception& e) {
    std::cerr << "respsub: " << e.what() << "\n";
    return 2;
  }

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < thread_count; ++t) workers.push_back(std::make_unique<Worker>());
  // Round robin: 10 subscribers on 4 threads give 3, 3, 2 and 2. The coroutines only start once
  // the threads below call run().
  for (int i = 0; i < subscribers; ++i)
    asio::co_spawn(workers[static_cast<std::size_t>(i % thread_count)]->ctx,
                   subscriber(sh, *workers[static_cast<std::size_t>(i % thread_count)]), asio::detached);
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& w : workers) {
    // Keeps run() from returning when a worker has no connections left; ctx.stop() ends it.
    guards.emplace_back(w->ctx.get_executor());
    threads.emplace_back([&ctx = w->ctx] { ctx.run(); });
  }

  // After 30 seconds the line below is printed anyway, with the counts so far.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (sh.subscribed + sh.failed < subscribers && !sh.protocol_error && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::cout << "{\"event\":\"subscribed\",\"subscribed\":" << sh.subscribed << ",\"failed\":" << sh.failed << "}"
            << std::endl;

  wait_for_stdin_end(max_seconds);
  auto last_event = [&] {
    std::int64_t last = 0;
    for (auto& w : workers) last = std::max(last, w->last_event_ns.load());
    return last;
  };
  auto drain_deadline = Clock::now() + std::chrono::duration<double>(drain_seconds);
  // With no event at all last_event() is 0, so the clock's whole reading is compared with the
  // quiet time.
  while (Clock::now() < drain_deadline && now_ns() - last_event() < static_cast<std::int64_t>(quiet_seconds * 1e9))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Must come before the joins, since the guards would keep run() going. After the joins nothing
  // writes the counters any more, so the sums are final.
  for (auto& w : workers) w->ctx.stop();
  for (auto& t : threads) t.join();

  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  std::int64_t first = 0;
  for (auto& w : workers) {
    events += w->events;
    bytes += w->bytes;
    auto f = w->first_event_ns.load();
    if (f && (!first || f < first)) first = f;
  }
  auto last = last_event();
  // Stays 0 with no events or a single timestamp, and the rate is then printed as 0 instead of
  // dividing by zero. 600 events from 2 s to 5 s give 200 per second.
  double seconds = last > first && first ? static_cast<double>(last - first) / 1e9 : 0;
  std::cout << "{\"subscribers\":" << subscribers << ",\"subscribed\":" << sh.subscribed << ",\"failed\":" << sh.failed
            << ",\"protocol_error\":" << (sh.protocol_error ? "true" : "false")
            << ",\"other_frames\":" << sh.other_frames << ",\"events\":" << events << ",\"bytes\":" << bytes
            << ",\"seconds\":" << seconds << ",\"events_per_s\":" << (seconds > 0 ? events / seconds : 0) << "}"
            << std::endl;
  std::fflush(nullptr);
  // Skips destructors, leaving open sockets to the kernel; it does not flush stdio either, hence
  // the flush before it.
  _exit(0);
}
