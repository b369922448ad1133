// The benchmarks' own traffic tools, one binary with eight modes:
//   origin  answers each connection's fixed-size request with as many bytes, then closes first
//   hold    accepts connections and keeps them open until the peer closes
//   stream  sends bytes without end to each connection once its first byte has come
//   rate    short connections (connect, proxy handshake, request, answer, close) per second,
//           with the median and 99th percentile of their durations
//   idle    opens many tunnels (SOCKS5, or plain connections to a fixed-target forwarder), sends
//           each --send bytes (none by default), and keeps them open until its standard input
//           closes
//   soak-origin  the far end of soak tunnels: checks every byte it is sent and sends its own
//   soak    many SOCKS5 tunnels at once, each with random sizes both ways and bytes after a
//           half-close from either side, every byte checked, one tunnel after another until a
//           deadline
//   bulk    opens SOCKS5 tunnels to a stream origin one at a time, a fixed pause apart, and
//           downloads through all of them at once once the last is open, or through each from
//           the moment it opens; reports what they received together per second
// Every mode prints one line for the caller on standard output and stops by itself: a deadline,
// the end of standard input, or the death of the parent process.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "loadgen: %s\n", message.c_str());
  std::exit(2);
}

struct Args {
  std::string mode;
  std::map<std::string, std::string, std::less<>> values;

  std::string text(std::string_view key, std::string_view fallback = {}) const {
    auto it = values.find(key);
    if (it != values.end()) return it->second;
    if (fallback.empty()) die("missing --" + std::string(key));
    return std::string(fallback);
  }
  long number(std::string_view key, long fallback) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    char* end = nullptr;
    const long v = std::strtol(it->second.c_str(), &end, 10);
    if (end == it->second.c_str() || *end != '\0' || v < 0) die("bad --" + std::string(key));
    return v;
  }
  double real(std::string_view key, double fallback) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0' || v < 0) die("bad --" + std::string(key));
    return v;
  }
};

Args parse_args(int argc, char** argv) {
  if (argc < 2) die("usage: loadgen origin|hold|stream|rate|idle|soak-origin|soak|bulk --key value ...");
  Args args{argv[1], {}};
  for (int i = 2; i < argc; i += 2) {
    std::string_view key = argv[i];
    if (!key.starts_with("--") || i + 1 >= argc) die("bad argument " + std::string(key));
    args.values.emplace(std::string(key.substr(2)), argv[i + 1]);
  }
  return args;
}

tcp::endpoint parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) die("bad address " + text);
  error_code ec;
  const auto address = net::ip::make_address_v4(text.substr(0, colon), ec);
  if (ec || !address.is_loopback()) die("not a loopback IPv4 address: " + text);
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) die("bad port in " + text);
  return {address, static_cast<unsigned short>(port)};
}

// Ten thousand tunnels need more descriptors than the usual soft limit.
void raise_fd_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlimit wanted{1u << 17, 1u << 17};
  if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Runs `threads` event loops until `stop` is posted to each.
class Loops {
 public:
  explicit Loops(std::size_t n) : contexts_(n) {
    for (auto& c : contexts_) c = std::make_unique<net::io_context>(1);
  }
  net::io_context& at(std::size_t i) { return *contexts_[i % contexts_.size()]; }
  std::size_t size() const { return contexts_.size(); }
  void run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([this, i] { contexts_[i]->run(); });
    contexts_[0]->run();
    for (auto& t : threads) t.join();
  }
  void stop() {
    for (auto& c : contexts_) c->stop();
  }

 private:
  std::vector<std::unique_ptr<net::io_context>> contexts_;
};

tcp::acceptor listen_loopback(net::io_context& ctx) {
  tcp::acceptor acceptor(ctx);
  acceptor.open(tcp::v4());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind({net::ip::address_v4::loopback(), 0});
  acceptor.listen(4096);
  return acceptor;
}

// ---- origin, hold and stream ------------------------------------------------------------------

enum class Serve { Answer, Hold, Stream };

net::awaitable<void> answer(tcp::socket socket, std::size_t size) {
  std::vector<char> buffer(size);
  auto [read_ec, n] = co_await net::async_read(socket, net::buffer(buffer), kTuple);
  if (read_ec) co_return;
  auto [write_ec, m] = co_await net::async_write(socket, net::buffer(buffer), kTuple);
  (void)n;
  (void)m;
  if (write_ec) co_return;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Wait for the peer's close so our side never lingers half-open.
  char drain[512];
  for (;;) {
    auto [ec, k] = co_await socket.async_read_some(net::buffer(drain), kTuple);
    if (ec) co_return;
  }
}

net::awaitable<void> keep(tcp::socket socket) {
  char sink[256];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

constexpr std::size_t kStreamChunk = 256 * 1024;

net::awaitable<void> stream(tcp::socket socket) {
  char first[1];
  if (auto [ec, n] = co_await net::async_read(socket, net::buffer(first), kTuple); ec) co_return;
  const std::vector<char> chunk(kStreamChunk, 's');
  for (;;) {
    auto [ec, n] = co_await net::async_write(socket, net::buffer(chunk), kTuple);
    if (ec) co_return;
  }
}

// Accepted sockets are spread over the loops: each serving coroutine lives on one thread.
net::awaitable<void> accept_loop(tcp::acceptor& acceptor, Loops& loops, std::size_t size, Serve serve) {
  for (std::size_t i = 0;; ++i) {
    net::io_context& target = loops.at(i);
    auto [ec, socket] = co_await acceptor.async_accept(target, kTuple);
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    if (serve == Serve::Hold) {
      net::co_spawn(target, keep(std::move(socket)), net::detached);
    } else if (serve == Serve::Stream) {
      net::co_spawn(target, stream(std::move(socket)), net::detached);
    } else {
      net::co_spawn(target, answer(std::move(socket), size), net::detached);
    }
  }
}

int serve(const Args& args, Serve serve) {
  raise_fd_limit();
  Loops loops(static_cast<std::size_t>(std::max(1L, args.number("threads", 4))));
  tcp::acceptor acceptor = listen_loopback(loops.at(0));
  const auto size = static_cast<std::size_t>(args.number("size", 1024));
  print_line("port " + std::to_string(acceptor.local_endpoint().port()));
  net::co_spawn(loops.at(0), accept_loop(acceptor, loops, size, serve), net::detached);
  // Keeps every loop alive until the process is told to stop.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (std::size_t i = 0; i < loops.size(); ++i) guards.emplace_back(loops.at(i).get_executor());
  net::signal_set signals(loops.at(0), SIGTERM, SIGINT);
  signals.async_wait([&](const error_code&, int) { loops.stop(); });
  net::steady_timer deadline(loops.at(0), std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(args.real("max-seconds", 3600))));
  deadline.async_wait([&](const error_code&) { loops.stop(); });
  loops.run();
  return 0;
}

// ---- client handshakes --------------------------------------------------------------------------

enum class Mode { Direct, Socks5, Connect, Raw };

Mode parse_mode(const std::string& text) {
  if (text == "direct") return Mode::Direct;
  if (text == "socks5") return Mode::Socks5;
  if (text == "connect") return Mode::Connect;
  if (text == "raw") return Mode::Raw;
  die("unknown --via " + text);
}

// The failure of one connection, as text for the report; empty on success.
using Failure = std::string;

Failure describe(std::string_view step, const error_code& ec) { return std::string(step) + ": " + ec.message(); }

net::awaitable<Failure> socks5_handshake(tcp::socket& socket, const tcp::endpoint& target) {
  const std::array<unsigned char, 3> greeting{5, 1, 0};
  if (auto [ec, n] = co_await net::async_write(socket, net::buffer(greeting), kTuple); ec) co_return describe("socks5 greeting", ec);
  std::array<unsigned char, 2> choice{};
  if (auto [ec, n] = co_await net::async_read(socket, net::buffer(choice), kTuple); ec) co_return describe("socks5 method", ec);
  if (choice[0] != 5 || choice[1] != 0) co_return "socks5 method refused";
  const auto ip = target.address().to_v4().to_bytes();
  const std::array<unsigned char, 10> request{5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3],
                                              static_cast<unsigned char>(target.port() >> 8),
                                              static_cast<unsigned char>(target.port() & 0xff)};
  if (auto [ec, n] = co_await net::async_write(socket, net::buffer(request), kTuple); ec) co_return describe("socks5 request", ec);
  std::array<unsigned char, 4> head{};
  if (auto [ec, n] = co_await net::async_read(socket, net::buffer(head), kTuple); ec) co_return describe("socks5 reply", ec);
  if (head[0] != 5 || head[1] != 0) co_return "socks5 reply code " + std::to_string(head[1]);
  std::size_t rest = 0;
  if (head[3] == 1) rest = 4 + 2;
  else if (head[3] == 4) rest = 16 + 2;
  else if (head[3] == 3) {
    std::array<unsigned char, 1> len{};
    if (auto [ec, n] = co_await net::async_read(socket, net::buffer(len), kTuple); ec) co_return describe("socks5 reply", ec);
    rest = len[0] + 2u;
  } else {
    co_return "socks5 reply address type " + std::to_string(head[3]);
  }
  std::array<unsigned char, 258> bound{};
  if (auto [ec, n] = co_await net::async_read(socket, net::buffer(bound.data(), rest), kTuple); ec) co_return describe("socks5 reply", ec);
  co_return Failure{};
}

// Reads the CONNECT answer head byte by byte in small reads so nothing after it is consumed;
// the origin only speaks after our request, so a single read normally ends exactly at the head.
net::awaitable<Failure> connect_handshake(tcp::socket& socket, const tcp::endpoint& target) {
  const std::string authority = target.address().to_string() + ":" + std::to_string(target.port());
  const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  if (auto [ec, n] = co_await net::async_write(socket, net::buffer(request), kTuple); ec) co_return describe("connect request", ec);
  std::array<char, 1024> head{};
  std::size_t used = 0;
  for (;;) {
    if (used == head.size()) co_return "connect answer head too long";
    auto [ec, n] = co_await socket.async_read_some(net::buffer(head.data() + used, head.size() - used), kTuple);
    if (ec) co_return describe("connect answer", ec);
    used += n;
    const std::string_view seen(head.data(), used);
    const auto end = seen.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    if (end + 4 != used) co_return "connect answer followed by unexpected bytes";
    if (!seen.starts_with("HTTP/1.1 200") && !seen.starts_with("HTTP/1.0 200"))
      co_return "connect answer: " + std::string(seen.substr(0, seen.find('\r')));
    co_return Failure{};
  }
}

net::awaitable<Failure> proxy_handshake(Mode mode, tcp::socket& socket, const tcp::endpoint& target) {
  if (mode == Mode::Socks5) co_return co_await socks5_handshake(socket, target);
  if (mode == Mode::Connect) co_return co_await connect_handshake(socket, target);
  co_return Failure{};
}

// Failures counted from several threads, the first one kept for the report.
class FailureTally {
 public:
  void fail(const Failure& f) {
    count_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(lock_);
    if (first_.empty()) first_ = f;
  }
  std::uint64_t count() const { return count_.load(); }
  std::string first() {
    std::lock_guard lock(lock_);
    return first_;
  }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::mutex lock_;
  std::string first_;
};

// ---- rate -----------------------------------------------------------------------------------------

struct RateShared {
  Mode mode = Mode::Direct;
  tcp::endpoint proxy;
  tcp::endpoint target;
  std::size_t size = 1024;
  Clock::time_point count_from;
  Clock::time_point count_until;
  std::chrono::milliseconds per_connection{5000};
  std::atomic<std::uint64_t> completed{0};
  // Durations of the counted connections in milliseconds, one list per client: each client
  // writes only its own.
  std::vector<std::vector<double>> durations;
  FailureTally errors;

  void fail(const Failure& f) { errors.fail(f); }
};

net::awaitable<Failure> one_exchange(RateShared& shared, tcp::socket& socket, std::vector<char>& buffer) {
  const tcp::endpoint& first_hop = shared.mode == Mode::Direct ? shared.target : shared.proxy;
  if (auto [ec] = co_await socket.async_connect(first_hop, kTuple); ec) co_return describe("connect", ec);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (Failure f = co_await proxy_handshake(shared.mode, socket, shared.target); !f.empty()) co_return f;
  if (auto [ec, n] = co_await net::async_write(socket, net::buffer(buffer), kTuple); ec) co_return describe("request", ec);
  if (auto [ec, n] = co_await net::async_read(socket, net::buffer(buffer), kTuple); ec) co_return describe("answer", ec);
  // The origin closes first; waiting for its end keeps the closing handshake's waiting state
  // off our ephemeral ports.
  char extra[64];
  auto [ec, n] = co_await socket.async_read_some(net::buffer(extra), kTuple);
  if (!ec) co_return "bytes after the answer";
  if (ec != net::error::eof && ec != net::error::connection_reset) co_return describe("close", ec);
  co_return Failure{};
}

net::awaitable<void> rate_client(RateShared& shared, std::size_t index) {
  auto ex = co_await net::this_coro::executor;
  std::vector<char> buffer(shared.size, 'x');
  net::steady_timer timer(ex);
  std::vector<double>& durations = shared.durations[index];
  while (Clock::now() < shared.count_until) {
    tcp::socket socket(ex);
    const auto began = Clock::now();
    timer.expires_after(shared.per_connection);
    auto outcome = co_await (one_exchange(shared, socket, buffer) || timer.async_wait(net::use_awaitable));
    const auto finished = Clock::now();
    const bool counted = finished >= shared.count_from && finished < shared.count_until;
    if (outcome.index() == 1) {
      if (counted) shared.fail("connection took longer than " + std::to_string(shared.per_connection.count()) + " ms");
      continue;
    }
    const Failure& failure = std::get<0>(outcome);
    if (!failure.empty()) {
      if (counted) shared.fail(failure);
      continue;
    }
    if (counted) {
      shared.completed.fetch_add(1, std::memory_order_relaxed);
      durations.push_back(std::chrono::duration<double, std::milli>(finished - began).count());
    }
  }
}

// The value below which `share` of the sorted values lie.
double percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

std::string json_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out;
}

int rate(const Args& args) {
  raise_fd_limit();
  RateShared shared;
  shared.mode = parse_mode(args.text("via"));
  shared.target = parse_endpoint(args.text("target"));
  if (shared.mode != Mode::Direct) shared.proxy = parse_endpoint(args.text("proxy"));
  shared.size = static_cast<std::size_t>(std::max(1L, args.number("size", 1024)));
  const auto clients = static_cast<std::size_t>(std::max(1L, args.number("clients", 64)));
  const double seconds = args.real("seconds", 3);
  const double warmup = args.real("warmup", 0.5);
  auto to_duration = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const auto start = Clock::now();
  shared.count_from = start + to_duration(warmup);
  shared.count_until = shared.count_from + to_duration(seconds);

  Loops loops(static_cast<std::size_t>(std::max(1L, args.number("threads", 4))));
  shared.durations.resize(clients);
  for (std::size_t i = 0; i < clients; ++i) net::co_spawn(loops.at(i), rate_client(shared, i), net::detached);
  loops.run();
  const auto completed = shared.completed.load();
  const double per_second = static_cast<double>(completed) / seconds;
  std::vector<double> all;
  for (const auto& d : shared.durations) all.insert(all.end(), d.begin(), d.end());
  std::sort(all.begin(), all.end());
  print_line("{\"connections\": " + std::to_string(completed) + ", \"seconds\": " + std::to_string(seconds) +
             ", \"rate\": " + std::to_string(per_second) + ", \"errors\": " + std::to_string(shared.errors.count()) +
             ", \"p50_ms\": " + std::to_string(percentile(all, 0.50)) +
             ", \"p99_ms\": " + std::to_string(percentile(all, 0.99)) +
             ", \"first_error\": \"" + json_escape(shared.errors.first()) + "\"}");
  return 0;
}

// ---- idle -----------------------------------------------------------------------------------------

struct IdleShared {
  Mode mode = Mode::Socks5;
  tcp::endpoint proxy;
  tcp::endpoint target;
  std::size_t count = 0;
  // Bytes each tunnel sends once open, before it goes idle.
  std::size_t send = 0;
  std::size_t next = 0;
  std::size_t opened = 0;
  std::size_t failed = 0;
  std::string first_failure;
  std::vector<tcp::socket> sockets;
};

net::awaitable<Failure> open_tunnel(IdleShared& shared, tcp::socket& socket) {
  if (auto [ec] = co_await socket.async_connect(shared.proxy, kTuple); ec) co_return describe("connect", ec);
  Failure failure = co_await proxy_handshake(shared.mode, socket, shared.target);
  if (!failure.empty() || shared.send == 0) co_return failure;
  const std::vector<char> bytes(shared.send, 'x');
  if (auto [ec, n] = co_await net::async_write(socket, net::buffer(bytes), kTuple); ec) co_return describe("send", ec);
  co_return Failure();
}

net::awaitable<void> idle_worker(IdleShared& shared) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex);
  while (shared.next < shared.count) {
    ++shared.next;
    tcp::socket socket(ex);
    timer.expires_after(std::chrono::seconds(10));
    auto outcome = co_await (open_tunnel(shared, socket) || timer.async_wait(net::use_awaitable));
    Failure failure = outcome.index() == 1 ? Failure("tunnel took longer than 10 s") : std::get<0>(outcome);
    if (failure.empty()) {
      ++shared.opened;
      shared.sockets.push_back(std::move(socket));
    } else {
      ++shared.failed;
      if (shared.first_failure.empty()) shared.first_failure = failure;
    }
  }
}

int idle(const Args& args) {
  raise_fd_limit();
  IdleShared shared;
  shared.mode = parse_mode(args.text("via", "socks5"));
  if (shared.mode == Mode::Direct) die("idle tunnels go through a proxy");
  shared.proxy = parse_endpoint(args.text("proxy"));
  shared.target = parse_endpoint(args.text("target"));
  shared.count = static_cast<std::size_t>(args.number("count", 10000));
  shared.send = static_cast<std::size_t>(args.number("send", 0));
  shared.sockets.reserve(shared.count);
  const auto parallel = static_cast<std::size_t>(std::max(1L, args.number("parallel", 128)));
  {
    net::io_context ctx(1);
    for (std::size_t i = 0; i < parallel; ++i) net::co_spawn(ctx, idle_worker(shared), net::detached);
    ctx.run();
  }
  print_line("{\"opened\": " + std::to_string(shared.opened) + ", \"failed\": " + std::to_string(shared.failed) +
             ", \"first_error\": \"" + json_escape(shared.first_failure) + "\"}");
  // The tunnels stay open, untouched, until the caller closes our standard input.
  char sink[64];
  while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  return 0;
}

// ---- soak -----------------------------------------------------------------------------------------
//
// A soak tunnel starts with a header from the client (six big-endian 64-bit words: seed, the
// main and tail sizes of the upload, of the download, and which side half-closes first). Both
// sides then send their main part at once. The side that closes second sends one more byte once
// it has received the other's whole main part; the side that closes first half-closes once that
// byte has arrived, and the other side, on seeing that end of stream, sends its tail and
// half-closes in turn. So every tunnel carries bytes after a half-close, in one direction or the
// other. Every byte received is checked against the pattern of the seed and the byte's offset: a
// byte lost, doubled, reordered or changed anywhere on the path shows as a mismatch or a short
// count.
//
// Once the first direction has ended, the relay cuts the second after one second in which it
// moved no byte. That extra byte keeps the first end from overtaking megabytes still on their
// way, and tails stay small: what follows a half-close is meant to pass, not to race that
// second (a far end that takes longer than it to answer an end of stream still loses its tail).

constexpr std::size_t kSoakHeaderWords = 6;
constexpr std::size_t kSoakHeader = kSoakHeaderWords * 8;
constexpr std::size_t kSoakChunk = 16384;
constexpr std::uint64_t kMaxTail = 4096;

// Eight pattern bytes at a time: one mixing step per word keeps the check cheap next to the relay.
std::uint64_t pattern_word(std::uint64_t seed, std::uint64_t word) {
  std::uint64_t z = seed + (word + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint8_t pattern_byte(std::uint64_t seed, std::uint64_t offset) {
  return static_cast<uint8_t>(pattern_word(seed, offset / 8) >> (offset % 8 * 8));
}

void fill_pattern(std::uint64_t seed, std::uint64_t offset, std::span<uint8_t> out) {
  std::size_t i = 0;
  for (; i < out.size() && (offset + i) % 8 != 0; ++i) out[i] = pattern_byte(seed, offset + i);
  for (; i + 8 <= out.size(); i += 8) {
    const std::uint64_t w = pattern_word(seed, (offset + i) / 8);
    std::memcpy(out.data() + i, &w, 8);
  }
  for (; i < out.size(); ++i) out[i] = pattern_byte(seed, offset + i);
}

bool matches_pattern(std::uint64_t seed, std::uint64_t offset, std::span<const uint8_t> got) {
  std::array<uint8_t, kSoakChunk> expected;
  for (std::size_t at = 0; at < got.size(); at += expected.size()) {
    const std::size_t n = std::min(expected.size(), got.size() - at);
    fill_pattern(seed, offset + at, std::span(expected).first(n));
    if (std::memcmp(expected.data(), got.data() + at, n) != 0) return false;
  }
  return true;
}

// The download's pattern differs from the upload's, so bytes echoed back cannot pass.
constexpr std::uint64_t kDownloadSeed = 0xD0D0D0D0D0D0D0D0ull;

struct SoakCounters {
  std::atomic<std::uint64_t> tunnels{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  FailureTally failures;

  void fail(const Failure& f) { failures.fail(f); }
  std::string json(std::string_view sent_key, std::string_view received_key) {
    return "{\"tunnels\": " + std::to_string(tunnels.load()) + ", \"failed\": " + std::to_string(failures.count()) +
           ", \"" + std::string(sent_key) + "\": " + std::to_string(sent.load()) + ", \"" + std::string(received_key) +
           "\": " + std::to_string(received.load()) + ", \"first_error\": \"" + json_escape(failures.first()) + "\"}";
  }
};

enum class FirstClose : std::uint64_t { Client, Origin };

struct SoakPlan {
  std::uint64_t seed = 0;
  std::uint64_t up_main = 0, up_tail = 0, down_main = 0, down_tail = 0;
  FirstClose first = FirstClose::Client;

  std::array<uint8_t, kSoakHeader> encode() const {
    std::array<uint8_t, kSoakHeader> out{};
    const std::array<std::uint64_t, kSoakHeaderWords> words = {seed, up_main, up_tail, down_main, down_tail,
                                                               static_cast<std::uint64_t>(first)};
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (std::size_t i = 0; i < 8; ++i) out[w * 8 + i] = static_cast<uint8_t>(words[w] >> (56 - 8 * i));
    }
    return out;
  }
  static SoakPlan decode(std::span<const uint8_t, kSoakHeader> in) {
    std::array<std::uint64_t, kSoakHeaderWords> words{};
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (std::size_t i = 0; i < 8; ++i) words[w] = (words[w] << 8) | in[w * 8 + i];
    }
    return {words[0], words[1], words[2], words[3], words[4], static_cast<FirstClose>(words[5])};
  }
};

// A one-shot signal between the two tasks of one tunnel, which share one thread.
class Signal {
 public:
  explicit Signal(const net::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void set() {
    set_ = true;
    timer_.cancel();
  }
  net::awaitable<void> wait() {
    while (!set_) co_await timer_.async_wait(kTuple);
  }

 private:
  net::steady_timer timer_;
  bool set_ = false;
};

// One side of a tunnel: what it sends and what it expects, and whether it half-closes first.
struct SoakSide {
  std::uint64_t send_seed = 0, send_main = 0, send_tail = 0;
  std::uint64_t receive_seed = 0, receive_main = 0, receive_tail = 0;
  bool closes_first = false;
};

SoakSide client_side(const SoakPlan& p) {
  return {p.seed, p.up_main, p.up_tail, p.seed ^ kDownloadSeed, p.down_main, p.down_tail,
          p.first == FirstClose::Client};
}
SoakSide origin_side(const SoakPlan& p) {
  return {p.seed ^ kDownloadSeed, p.down_main, p.down_tail, p.seed, p.up_main, p.up_tail,
          p.first == FirstClose::Origin};
}

net::awaitable<Failure> send_pattern(tcp::socket& socket, std::uint64_t seed, std::uint64_t from, std::uint64_t to,
                                     std::atomic<std::uint64_t>& sent) {
  std::vector<uint8_t> buffer(kSoakChunk);
  for (std::uint64_t at = from; at < to;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
    fill_pattern(seed, at, std::span(buffer).first(n));
    auto [ec, k] = co_await net::async_write(socket, net::buffer(buffer.data(), n), kTuple);
    sent.fetch_add(k, std::memory_order_relaxed);
    if (ec) co_return describe("send", ec);
    at += n;
  }
  co_return Failure{};
}

// The main part, then, once the order allows, the extra byte and the tail, and the half-close.
net::awaitable<Failure> send_side(tcp::socket& socket, const SoakSide& side, Signal& main_received,
                                  Signal& peer_closed, std::atomic<std::uint64_t>& sent) {
  const std::uint64_t main = side.send_main;
  if (Failure f = co_await send_pattern(socket, side.send_seed, 0, main, sent); !f.empty()) co_return f;
  co_await main_received.wait();
  if (!side.closes_first) {
    if (Failure f = co_await send_pattern(socket, side.send_seed, main, main + 1, sent); !f.empty()) co_return f;
    co_await peer_closed.wait();
    const std::uint64_t end = main + 1 + side.send_tail;
    if (Failure f = co_await send_pattern(socket, side.send_seed, main + 1, end, sent); !f.empty()) co_return f;
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return describe("half-close", ec);
  co_return Failure{};
}

// Every byte the peer sends, then its half-close; signals the end of its main part and its close.
net::awaitable<Failure> receive_side(tcp::socket& socket, const SoakSide& side, Signal& main_received,
                                     Signal& peer_closed, std::atomic<std::uint64_t>& received) {
  // The peer that closes second sends the extra byte and its tail; the other, neither.
  const std::uint64_t main = side.receive_main + (side.closes_first ? 1 : 0);
  const std::uint64_t size = main + (side.closes_first ? side.receive_tail : 0);
  std::vector<uint8_t> buffer(kSoakChunk);
  std::uint64_t at = 0;
  if (main == 0) main_received.set();
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), kTuple);
    if (n > 0) {
      if (at + n > size) co_return "more than " + std::to_string(size) + " bytes";
      if (!matches_pattern(side.receive_seed, at, std::span(buffer).first(n))) {
        co_return "a byte differs near offset " + std::to_string(at);
      }
      received.fetch_add(n, std::memory_order_relaxed);
      at += n;
      if (at >= main) main_received.set();
    }
    if (ec == net::error::eof) {
      peer_closed.set();
      if (at == size) co_return Failure{};
      co_return "end after " + std::to_string(at) + " of " + std::to_string(size) + " bytes";
    }
    if (ec) {
      // Neither task waits forever on a tunnel that broke.
      main_received.set();
      peer_closed.set();
      co_return describe("receive", ec);
    }
  }
}

net::awaitable<Failure> play_side(tcp::socket& socket, const SoakSide& side, std::atomic<std::uint64_t>& sent,
                                  std::atomic<std::uint64_t>& received) {
  auto ex = co_await net::this_coro::executor;
  Signal main_received(ex), peer_closed(ex);
  auto both = co_await (send_side(socket, side, main_received, peer_closed, sent) &&
                        receive_side(socket, side, main_received, peer_closed, received));
  co_return !std::get<1>(both).empty() ? std::get<1>(both) : std::get<0>(both);
}

struct SoakOriginShared {
  SoakCounters counters;
  std::uint64_t max_size = 0;
};

net::awaitable<void> soak_answer(tcp::socket socket, SoakOriginShared& shared) {
  std::array<uint8_t, kSoakHeader> header{};
  if (auto [ec, n] = co_await net::async_read(socket, net::buffer(header), kTuple); ec) {
    shared.counters.fail(describe("header", ec));
    co_return;
  }
  const SoakPlan plan = SoakPlan::decode(header);
  if (plan.up_main > shared.max_size || plan.down_main > shared.max_size || plan.up_tail > kMaxTail ||
      plan.down_tail > kMaxTail || plan.first > FirstClose::Origin) {
    shared.counters.fail("a header out of bounds");
    co_return;
  }
  auto& c = shared.counters;
  const Failure failure = co_await play_side(socket, origin_side(plan), c.sent, c.received);
  if (failure.empty()) {
    c.tunnels.fetch_add(1, std::memory_order_relaxed);
  } else {
    c.fail(failure);
  }
}

net::awaitable<void> soak_accept_loop(tcp::acceptor& acceptor, Loops& loops, SoakOriginShared& shared) {
  for (std::size_t i = 0;; ++i) {
    net::io_context& target = loops.at(i);
    auto [ec, socket] = co_await acceptor.async_accept(target, kTuple);
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
      shared.counters.fail(describe("accept", ec));
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (ec) co_return;
    net::co_spawn(target, soak_answer(std::move(socket), shared), net::detached);
  }
}

// Serves soak tunnels until standard input closes, then prints its counters.
int soak_origin(const Args& args) {
  raise_fd_limit();
  Loops loops(static_cast<std::size_t>(std::max(1L, args.number("threads", 4))));
  tcp::acceptor acceptor = listen_loopback(loops.at(0));
  SoakOriginShared shared;
  shared.max_size = static_cast<std::uint64_t>(args.number("max-size", 1 << 20));
  print_line("port " + std::to_string(acceptor.local_endpoint().port()));
  net::co_spawn(loops.at(0), soak_accept_loop(acceptor, loops, shared), net::detached);
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (std::size_t i = 0; i < loops.size(); ++i) guards.emplace_back(loops.at(i).get_executor());
  std::thread runner([&] { loops.run(); });
  char sink[64];
  while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  loops.stop();
  runner.join();
  print_line(shared.counters.json("download_sent", "upload_received"));
  return 0;
}

struct SoakShared {
  tcp::endpoint proxy;
  tcp::endpoint target;
  std::uint64_t max_size = 0;
  Clock::time_point until;
  std::chrono::milliseconds per_tunnel{60000};
  SoakCounters counters;
};

// Mostly small transfers, some of tens of kilobytes, a few up to the maximum; a tenth empty,
// so that a direction is half-closed before it carried anything.
std::uint64_t random_size(std::mt19937_64& rng, std::uint64_t max) {
  const auto roll = rng() % 100;
  if (roll < 10) return 0;
  if (roll < 60) return rng() % std::min<std::uint64_t>(max, 4096) + 1;
  if (roll < 95) return rng() % std::min<std::uint64_t>(max, 65536) + 1;
  return rng() % max + 1;
}

net::awaitable<Failure> soak_exchange(SoakShared& shared, tcp::socket& socket, std::mt19937_64& rng) {
  if (auto [ec] = co_await socket.async_connect(shared.proxy, kTuple); ec) co_return describe("connect", ec);
  if (Failure f = co_await socks5_handshake(socket, shared.target); !f.empty()) co_return f;
  SoakPlan plan;
  plan.seed = rng();
  plan.up_main = random_size(rng, shared.max_size);
  plan.down_main = random_size(rng, shared.max_size);
  plan.up_tail = random_size(rng, kMaxTail);
  plan.down_tail = random_size(rng, kMaxTail);
  plan.first = static_cast<FirstClose>(rng() % 2);
  const auto header = plan.encode();
  if (auto [ec, n] = co_await net::async_write(socket, net::buffer(header), kTuple); ec) co_return describe("header", ec);
  co_return co_await play_side(socket, client_side(plan), shared.counters.sent, shared.counters.received);
}

net::awaitable<void> soak_client(SoakShared& shared, std::uint64_t index) {
  auto ex = co_await net::this_coro::executor;
  std::mt19937_64 rng(index * 0x9E3779B97F4A7C15ull + 1);
  net::steady_timer timer(ex);
  while (Clock::now() < shared.until) {
    tcp::socket socket(ex);
    timer.expires_after(shared.per_tunnel);
    auto outcome = co_await (soak_exchange(shared, socket, rng) || timer.async_wait(net::use_awaitable));
    if (outcome.index() == 1) {
      shared.counters.fail("tunnel took longer than " + std::to_string(shared.per_tunnel.count()) + " ms");
    } else if (!std::get<0>(outcome).empty()) {
      shared.counters.fail(std::get<0>(outcome));
    } else {
      shared.counters.tunnels.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// `clients` tunnels at once through a SOCKS5 proxy until `seconds` have passed (each client
// finishes the tunnel it has open), printing its counters every `report` seconds and at the end.
int soak(const Args& args) {
  raise_fd_limit();
  SoakShared shared;
  shared.proxy = parse_endpoint(args.text("proxy"));
  shared.target = parse_endpoint(args.text("target"));
  shared.max_size = static_cast<std::uint64_t>(std::max(1L, args.number("max-size", 1 << 20)));
  const auto clients = static_cast<std::size_t>(std::max(1L, args.number("clients", 10000)));
  shared.until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(args.real("seconds", 600)));
  Loops loops(static_cast<std::size_t>(std::max(1L, args.number("threads", 4))));
  for (std::size_t i = 0; i < clients; ++i) net::co_spawn(loops.at(i), soak_client(shared, i), net::detached);
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    const auto every = std::chrono::duration<double>(args.real("report", 5));
    auto next = Clock::now() + every;
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (Clock::now() < next) continue;
      next += std::chrono::duration_cast<Clock::duration>(every);
      print_line(shared.counters.json("upload_sent", "download_received"));
    }
  });
  loops.run();
  done = true;
  reporter.join();
  print_line(shared.counters.json("upload_sent", "download_received"));
  return 0;
}

// ---- bulk -----------------------------------------------------------------------------------------

struct BulkShared {
  tcp::endpoint proxy;
  tcp::endpoint target;
  // Whether each tunnel waits for the others before it asks for its bytes.
  bool together = true;
  std::atomic<std::size_t> opened{0};
  std::atomic<bool> counting{false};
  std::atomic<std::uint64_t> received{0};
  FailureTally errors;
};

struct BulkTunnel {
  explicit BulkTunnel(net::io_context& ctx) : socket(ctx), gate(ctx, Clock::time_point::max()) {}
  tcp::socket socket;
  net::steady_timer gate;
};

net::awaitable<void> bulk_tunnel(BulkShared& shared, BulkTunnel& tunnel) {
  if (auto [ec] = co_await tunnel.socket.async_connect(shared.proxy, kTuple); ec) {
    shared.errors.fail(describe("connect", ec));
    co_return;
  }
  if (Failure f = co_await socks5_handshake(tunnel.socket, shared.target); !f.empty()) {
    shared.errors.fail(f);
    co_return;
  }
  shared.opened.fetch_add(1);
  if (shared.together) co_await tunnel.gate.async_wait(kTuple);
  const char ask[1] = {'g'};
  if (auto [ec, n] = co_await net::async_write(tunnel.socket, net::buffer(ask), kTuple); ec) {
    shared.errors.fail(describe("request", ec));
    co_return;
  }
  std::vector<char> buffer(kStreamChunk);
  for (;;) {
    auto [ec, n] = co_await tunnel.socket.async_read_some(net::buffer(buffer), kTuple);
    if (ec) co_return;
    if (shared.counting.load(std::memory_order_relaxed)) shared.received.fetch_add(n, std::memory_order_relaxed);
  }
}

// Opens the tunnels one after another, `every` apart, lets them download, and measures.
net::awaitable<void> bulk_run(BulkShared& shared, Loops& loops, std::vector<std::unique_ptr<BulkTunnel>>& tunnels,
                              std::chrono::milliseconds every, double warmup, double seconds, double& measured) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto pause = [&](Clock::duration d) -> net::awaitable<void> {
    timer.expires_after(d);
    co_await timer.async_wait(kTuple);
  };
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (i > 0) co_await pause(every);
    net::co_spawn(loops.at(i), bulk_tunnel(shared, *tunnels[i]), net::detached);
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (shared.opened.load() <= i && shared.errors.count() == 0 && Clock::now() < limit) {
      co_await pause(std::chrono::microseconds(200));
    }
    if (shared.opened.load() <= i) {
      if (shared.errors.count() == 0) shared.errors.fail("tunnel " + std::to_string(i) + " took longer than 10 s");
      loops.stop();
      co_return;
    }
  }
  if (shared.together) {
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
      net::post(loops.at(i), [t = tunnels[i].get()] { t->gate.cancel(); });
    }
  }
  auto to_duration = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  co_await pause(to_duration(warmup));
  shared.counting = true;
  const auto began = Clock::now();
  co_await pause(to_duration(seconds));
  shared.counting = false;
  measured = std::chrono::duration<double>(Clock::now() - began).count();
  loops.stop();
}

int bulk(const Args& args) {
  raise_fd_limit();
  BulkShared shared;
  shared.proxy = parse_endpoint(args.text("proxy"));
  shared.target = parse_endpoint(args.text("target"));
  const std::string start = args.text("start", "together");
  if (start != "together" && start != "at-open") die("--start is together or at-open");
  shared.together = start == "together";
  const auto count = static_cast<std::size_t>(std::max(1L, args.number("tunnels", 16)));
  const std::chrono::milliseconds every(args.number("every-ms", 20));
  Loops loops(static_cast<std::size_t>(std::max(1L, args.number("threads", 4))));
  std::vector<std::unique_ptr<BulkTunnel>> tunnels;
  for (std::size_t i = 0; i < count; ++i) tunnels.push_back(std::make_unique<BulkTunnel>(loops.at(i)));
  double measured = 0;
  // The tunnels start on their loops one after another: every loop runs until the measurement ends.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (std::size_t i = 0; i < loops.size(); ++i) guards.emplace_back(loops.at(i).get_executor());
  net::co_spawn(loops.at(0),
                bulk_run(shared, loops, tunnels, every, args.real("warmup", 0.5), args.real("seconds", 3), measured),
                net::detached);
  loops.run();
  const double mib = static_cast<double>(shared.received.load()) / (1 << 20);
  print_line("{\"tunnels\": " + std::to_string(shared.opened.load()) + ", \"seconds\": " + std::to_string(measured) +
             ", \"mib_per_s\": " + std::to_string(measured > 0 ? mib / measured : 0) +
             ", \"errors\": " + std::to_string(shared.errors.count()) + ", \"first_error\": \"" +
             json_escape(shared.errors.first()) + "\"}");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the benchmark script that started us.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  signal(SIGPIPE, SIG_IGN);
  const Args args = parse_args(argc, argv);
  if (args.mode == "origin") return serve(args, Serve::Answer);
  if (args.mode == "hold") return serve(args, Serve::Hold);
  if (args.mode == "stream") return serve(args, Serve::Stream);
  if (args.mode == "rate") return rate(args);
  if (args.mode == "idle") return idle(args);
  if (args.mode == "soak-origin") return soak_origin(args);
  if (args.mode == "soak") return soak(args);
  if (args.mode == "bulk") return bulk(args);
  die("unknown mode " + args.mode);
}
