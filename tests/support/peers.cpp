/*
 * Starts outside programs as child processes for tests and hands each back as a Peer with its port
 * or an error text. A program that accepts port 0 is found through the kernel's socket tables, one
 * that prints its port is read from its output, and one that needs a fixed number is given random
 * candidates over several attempts. These three paths share spawn, which leaves process null when
 * the program is not found, so that is checked before the process is used. Configuration files and
 * certificates go into the test's temporary directory.
 */
#include "support/peers.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "support/listening.hpp"

namespace oxbrow::test_support {
namespace {

// Applies to one start attempt, so a retried peer may take longer in total. The message in failure
// spells the number out and has to change with it.
constexpr auto kStartLimit = 10s;
constexpr int kRetries = 20;

std::string tail_of(const ChildProcess& process) {
  const std::string err = process.errors();
  // Keeps the last 2000 bytes: of 5000 bytes of error output, substr starts at 3000. With no
  // output the result is empty, so the message does not end in a bare colon.
  return err.empty() ? std::string() : ":\n" + err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
}

// Starts the child, or says why it could not be.
Peer spawn(std::vector<std::string> argv, ProcessOptions options) {
  Peer peer;
  if (auto found = have_program(argv.front()); !found) {
    peer.error = found.message();
    return peer;
  }
  peer.process = std::make_unique<ChildProcess>(std::move(argv), std::move(options));
  if (!peer.process->started()) peer.error = peer.process->spawn_error();
  return peer;
}

// Exited is the case start_with_retry takes for a port collision and tries again; TimedOut ends
// the attempts.
enum class Listening { Yes, Exited, TimedOut };

// Waits until the peer listens (on `port`, or on any port for 0) and records the port.
Listening await_listening(Peer& peer, uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < until) {
    // Looks at the process group, so a socket held by a worker the program forked counts too.
    const auto ports = listening_ports(peer.process->pid());
    if (port == 0 && !ports.empty()) {
      // The ports come sorted from a set, so this is the lowest when the peer listens on several.
      peer.port = ports.front();
      return Listening::Yes;
    }
    if (port != 0 && std::find(ports.begin(), ports.end(), port) != ports.end()) {
      peer.port = port;
      return Listening::Yes;
    }
    if (!peer.process->running()) return Listening::Exited;
    std::this_thread::sleep_for(10ms);
  }
  return Listening::TimedOut;
}

std::string failure(const Peer& peer, Listening how) {
  const std::string& name = peer.process->program();
  if (how == Listening::Exited) {
    const auto code = peer.process->wait(1s);
    return name + " exited with status " + std::to_string(code.value_or(-1)) + " before listening" + tail_of(*peer.process);
  }
  return name + " did not listen within 10 s" + tail_of(*peer.process);
}

// Candidate ports for peers that refuse port 0: below the range the kernel hands out for port 0,
// so that they only meet each other, and retried when they do.
uint16_t candidate_port() {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Keeps the range below non-empty and within 16 bits: a low of 2048 still leaves 1024 to 2047.
  low = std::clamp(low, 2048u, 65535u);
  // Static, so successive calls go on with one sequence; the random seed makes it unlikely that
  // test processes running side by side draw the same ports.
  static std::mt19937 random(std::random_device{}());
  // With low at 32768 the candidates are 22528 to 32767; with low at 10000 they are 1024 to 9999.
  const unsigned floor = low > 12288 ? low - 10240 : 1024;
  return static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(floor, low - 1)(random));
}

std::optional<uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number from 1 to 65535: "8080" passes, while "8080 ", "0" and "70000"
  // do not. The range is checked before the cast, which would turn 65536 into 0.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

Peer start_on_port_zero(std::vector<std::string> argv, ProcessOptions options) {
  Peer peer = spawn(std::move(argv), std::move(options));
  if (!peer.process || !peer.process->started()) return peer;
  if (const auto how = await_listening(peer, 0); how != Listening::Yes) peer.error = failure(peer, how);
  return peer;
}

Peer start_reporting_port(std::vector<std::string> argv,
                          const std::function<std::optional<uint16_t>(std::string_view line)>& parse,
                          ProcessOptions options) {
  Peer peer = spawn(std::move(argv), std::move(options));
  if (!peer.process || !peer.process->started()) return peer;
  std::optional<uint16_t> port;
  // The predicate keeps the parsed port as a side effect and ends the wait at the first line that
  // yields one; port stays empty if none does in time.
  peer.process->wait_for_line([&](std::string_view line) { return (port = parse(line)).has_value(); }, kStartLimit);
  if (port) peer.port = *port;
  else peer.error = peer.process->program() + " did not report its port" + tail_of(*peer.process);
  return peer;
}

// Calls argv_for anew for each candidate, so a caller can write the port into a configuration file
// there. An early exit is taken as a port collision and leads to another candidate, up to kRetries
// in all, whereas a program that cannot be started or does not listen in time returns at once with
// its error.
Peer start_with_retry(const std::function<std::vector<std::string>(uint16_t port)>& argv_for, ProcessOptions options) {
  Peer peer;
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    const uint16_t port = candidate_port();
    peer = spawn(argv_for(port), options);
    if (!peer.process || !peer.process->started()) return peer;
    const auto how = await_listening(peer, port);
    if (how == Listening::Yes) return peer;
    peer.error = failure(peer, how);
    if (how == Listening::TimedOut) return peer;
  }
  peer.error = "no free port after " + std::to_string(kRetries) + " attempts; last: " + peer.error;
  return peer;
}

Peer microsocks(std::vector<std::string> extra_args) {
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return start_on_port_zero(std::move(argv));
}

// tinyproxy refuses "Port 0".
Peer tinyproxy(const TempDir& dir) {
  return start_with_retry([&](uint16_t port) {
    const auto conf = dir.file("tinyproxy.conf", "Port " + std::to_string(port) +
                                                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                     "Allow 127.0.0.1\nLogLevel Critical\n");
    return std::vector<std::string>{"tinyproxy", "-d", "-c", conf};
  });
}

// dante refuses "port = 0".
Peer danted(const TempDir& dir) {
  return start_with_retry([&](uint16_t port) {
    const auto conf = dir.file("danted.conf",
                               "logoutput: stderr\n"
                               "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                               "external: 127.0.0.1\n"
                               "clientmethod: none\nsocksmethod: none\n"
                               "user.privileged: root\nuser.unprivileged: root\n"
                               "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
                               "socks pass { from: 127.0.0.1/32 to: 127.0.0.0/8 protocol: tcp }\n");
    return std::vector<std::string>{"danted", "-f", conf};
  });
}

Peer ss_server(const std::string& method, const std::string& password) {
  return start_with_retry([&](uint16_t port) {
    return std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password,
                                    "-m", method, "-u"};
  });
}

Peer openssl_s_server(std::vector<std::string> args) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  // It says "ACCEPT 127.0.0.1:<port>" once it listens.
  return start_reporting_port(std::move(argv), [](std::string_view line) -> std::optional<uint16_t> {
    if (!line.starts_with("ACCEPT ")) return std::nullopt;
    return port_number(line.substr(line.rfind(':') + 1));
  });
}

namespace {

// Answers GET, POST and PUT with the request as it was seen: request line, headers, a blank line
// and the body, with chunked bodies decoded first. The port is printed once the socket is
// listening, and flushed because Python buffers output that does not go to a terminal.
constexpr const char* kEchoOrigin = R"PY(
import http.server
class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def read_chunked(self):
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b""):
                    pass
                return body
            body += self.rfile.read(size)
            self.rfile.readline()
    def answer(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or ""):
            body = self.read_chunked()
        else:
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
        seen = self.requestline + "\r\n" + "".join("%s: %s\r\n" % kv for kv in self.headers.items())
        out = seen.encode() + b"\r\n" + body
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace

Peer http_echo_origin() { return start_reporting_port({"python3", "-c", kEchoOrigin}, port_number); }

TestCertificate self_signed_certificate(const TempDir& dir) {
  TestCertificate made;
  made.cert_path = (dir.path() / "cert.pem").string();
  made.key_path = (dir.path() / "key.pem").string();
  const auto run = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", made.key_path, "-out",
                                made.cert_path});
  if (run.code != 0) {
    made.error = "openssl could not make a test certificate: " + run.err;
    return made;
  }
  std::ifstream in(made.cert_path);
  made.cert_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return made;
}

namespace {

// The test's own texts only: nothing in them needs JSON escaping.
std::string trojan_config(std::string_view run_type, uint16_t remote_port, const std::string& password,
                          const std::string& ssl) {
  // Both sides listen on port 0 and differ in what remote_port means: the server's fallback, or
  // the server a client connects to. ssl is pasted in as the inside of a JSON object.
  return "{\"run_type\": \"" + std::string(run_type) +
         "\", \"local_addr\": \"127.0.0.1\", \"local_port\": 0, \"remote_addr\": \"127.0.0.1\", "
         "\"remote_port\": " + std::to_string(remote_port) + ", \"password\": [\"" + password +
         "\"], \"log_level\": 2, \"ssl\": {" + ssl + "}}";
}

}  // namespace

Peer trojan_server(const TempDir& dir, const TestCertificate& certificate, const std::string& password,
                   uint16_t fallback_port) {
  const auto conf = dir.file("trojan-server.json",
                             trojan_config("server", fallback_port, password,
                                           "\"cert\": \"" + certificate.cert_path + "\", \"key\": \"" +
                                               certificate.key_path + "\""));
  return start_on_port_zero({"trojan", "-c", conf});
}

Peer trojan_client(const TempDir& dir, const TestCertificate& certificate, const std::string& password,
                   uint16_t server_port) {
  // Port and password are part of the name, so clients with different settings can share one
  // directory; the password therefore has to be usable in a file name. The self-signed certificate
  // is given as the one to verify the server against.
  const auto conf = dir.file("trojan-client-" + std::to_string(server_port) + "-" + password + ".json",
                             trojan_config("client", server_port, password,
                                           "\"verify\": true, \"verify_hostname\": true, \"cert\": \"" +
                                               certificate.cert_path + "\", \"sni\": \"localhost\""));
  return start_on_port_zero({"trojan", "-c", conf});
}

namespace {

// Python puts "-c" in sys.argv[0], so a certificate and key make the length 3 and switch TLS on.
// max_size=None lifts the library's message size limit.
constexpr const char* kWebSocketEcho = R"PY(
import asyncio, ssl, sys, websockets
async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)
async def main():
    context = None
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(echo, "127.0.0.1", 0, max_size=None, ssl=context) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// The library's connection without its I/O, so that the data can follow the client's Close,
// which the library's own server would answer at once.
constexpr const char* kWebSocketLateSender = R"PY(
import socket
from websockets.frames import Frame, Opcode
from websockets.server import ServerConnection
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
while True:
    sock, _ = listener.accept()
    ws = ServerConnection(max_size=None)
    opened = closed = False
    received = b""
    while not closed:
        data = sock.recv(65536)
        if not data:
            break
        ws.receive_data(data)
        for event in ws.events_received():
            if not opened:
                opened = True
                ws.send_response(ws.accept(event))
            elif event.opcode == Opcode.BINARY:
                received += event.data
            elif event.opcode == Opcode.CLOSE:
                closed = True
        if not closed:
            sock.sendall(b"".join(ws.data_to_send()))
    if closed:
        late = [received] + [b"L" * 65536] * 16
        sock.sendall(b"".join(Frame(Opcode.BINARY, chunk).serialize(mask=False) for chunk in late))
        sock.sendall(b"".join(ws.data_to_send()))
    sock.close()
)PY";

}  // namespace

// Serves one connection at a time. Binary payloads are collected until the client's Close; then
// come one frame with the collected bytes, 16 frames of 65536 bytes, 1048576 in all, and last the
// library's Close reply.
Peer websocket_late_sender() { return start_reporting_port({"python3", "-c", kWebSocketLateSender}, port_number); }

Peer websocket_echo_server(const TestCertificate* certificate) {
  std::vector<std::string> argv = {"python3", "-c", kWebSocketEcho};
  if (certificate) argv.insert(argv.end(), {certificate->cert_path, certificate->key_path});
  return start_reporting_port(std::move(argv), port_number);
}

}  // namespace oxbrow::test_support
