// The benchmarks' own traffic tools, one binary with four modes:
//   origin  answers each connection's fixed-size request with as many bytes, then closes first
//   hold    accepts connections and keeps them open until the peer closes
//   rate    short connections (connect, proxy handshake, request, answer, close) per second,
//           with the median and 99th percentile of their durations
//   idle    opens many tunnels (SOCKS5, or plain connections to a fixed-target forwarder) and
//           keeps them open until its standard input closes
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
  if (argc < 2) die("usage: loadgen origin|hold|rate|idle --key value ...");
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

// ---- origin and hold --------------------------------------------------------------------------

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

// Accepted sockets are spread over the loops: each serving coroutine lives on one thread.
net::awaitable<void> accept_loop(tcp::acceptor& acceptor, Loops& loops, std::size_t size, bool hold) {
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
    if (hold) {
      net::co_spawn(target, keep(std::move(socket)), net::detached);
    } else {
      net::co_spawn(target, answer(std::move(socket), size), net::detached);
    }
  }
}

int serve(const Args& args, bool hold) {
  raise_fd_limit();
  Loops loops(static_cast<std::size_t>(std::max(1L, args.number("threads", 4))));
  tcp::acceptor acceptor = listen_loopback(loops.at(0));
  const auto size = static_cast<std::size_t>(args.number("size", 1024));
  print_line("port " + std::to_string(acceptor.local_endpoint().port()));
  net::co_spawn(loops.at(0), accept_loop(acceptor, loops, size, hold), net::detached);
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
  std::atomic<std::uint64_t> errors{0};
  // Durations of the counted connections in milliseconds, one list per client: each client
  // writes only its own.
  std::vector<std::vector<double>> durations;
  std::mutex failure_lock;
  std::string first_failure;

  void fail(const Failure& f) {
    errors.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(failure_lock);
    if (first_failure.empty()) first_failure = f;
  }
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
             ", \"rate\": " + std::to_string(per_second) + ", \"errors\": " + std::to_string(shared.errors.load()) +
             ", \"p50_ms\": " + std::to_string(percentile(all, 0.50)) +
             ", \"p99_ms\": " + std::to_string(percentile(all, 0.99)) +
             ", \"first_error\": \"" + json_escape(shared.first_failure) + "\"}");
  return 0;
}

// ---- idle -----------------------------------------------------------------------------------------

struct IdleShared {
  Mode mode = Mode::Socks5;
  tcp::endpoint proxy;
  tcp::endpoint target;
  std::size_t count = 0;
  std::size_t next = 0;
  std::size_t opened = 0;
  std::size_t failed = 0;
  std::string first_failure;
  std::vector<tcp::socket> sockets;
};

net::awaitable<Failure> open_tunnel(IdleShared& shared, tcp::socket& socket) {
  if (auto [ec] = co_await socket.async_connect(shared.proxy, kTuple); ec) co_return describe("connect", ec);
  co_return co_await proxy_handshake(shared.mode, socket, shared.target);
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

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the benchmark script that started us.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  signal(SIGPIPE, SIG_IGN);
  const Args args = parse_args(argc, argv);
  if (args.mode == "origin") return serve(args, false);
  if (args.mode == "hold") return serve(args, true);
  if (args.mode == "rate") return rate(args);
  if (args.mode == "idle") return idle(args);
  die("unknown mode " + args.mode);
}
