#pragma once
// Peer programs on loopback, each on a port it bound itself: told to bind port 0 and found
// listening, or reporting its port on its output, or, for peers that refuse port 0, started on
// candidate ports until one binds. A test never hands a peer a port that was "free a moment ago".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace oxbrow::test_support {

struct Peer {
  std::unique_ptr<ChildProcess> process;
  uint16_t port = 0;
  // Why the peer is not listening, for the test's failure message.
  std::string error;

  explicit operator bool() const noexcept { return port != 0; }
};

// A peer told to bind port 0: its port is the one its process group listens on.
Peer start_on_port_zero(std::vector<std::string> argv, ProcessOptions options = {});

// A peer that writes its bound port on standard output: `parse` finds it in one of its lines.
Peer start_reporting_port(std::vector<std::string> argv,
                          const std::function<std::optional<uint16_t>(std::string_view line)>& parse,
                          ProcessOptions options = {});

// A peer that cannot bind port 0: `argv_for(port)` starts it on a candidate port below the
// kernel's ephemeral range, and another candidate is tried while it exits without listening (the
// port was taken).
Peer start_with_retry(const std::function<std::vector<std::string>(uint16_t port)>& argv_for,
                      ProcessOptions options = {});

// The peers the suites share, all on 127.0.0.1.
Peer microsocks(std::vector<std::string> extra_args = {});
Peer tinyproxy(const TempDir& dir);
Peer danted(const TempDir& dir);
// `openssl s_server` with `args` after its own "-accept 127.0.0.1:0".
Peer openssl_s_server(std::vector<std::string> args);

// shadowsocks-libev's server with its UDP relay on the same port (it refuses port 0).
Peer ss_server(const std::string& method, const std::string& password);

// A self-signed certificate for 127.0.0.1 and localhost, made with the openssl command.
struct TestCertificate {
  std::string cert_path;
  std::string key_path;
  std::string cert_pem;
  // Why it could not be made; empty when it was.
  std::string error;
};
TestCertificate self_signed_certificate(const TempDir& dir);

// trojan in server mode with `password` and `certificate`; clients with another password are sent
// to 127.0.0.1:`fallback_port`.
Peer trojan_server(const TempDir& dir, const TestCertificate& certificate, const std::string& password,
                   uint16_t fallback_port);
// trojan in client mode: a SOCKS5 port that tunnels to the Trojan server on 127.0.0.1:`server_port`
// with `password`, trusting `certificate` for the name localhost.
Peer trojan_client(const TempDir& dir, const TestCertificate& certificate, const std::string& password,
                   uint16_t server_port);

// A python3-websockets server that sends every message back as it came; over TLS with
// `certificate` when given.
Peer websocket_echo_server(const TestCertificate* certificate = nullptr);

// A python3-websockets server that gathers the client's binary messages until the client's Close
// arrives, and only then sends them back followed by 16 messages of 65,536 "L" bytes, then its
// own Close: what a half-closing client must still receive.
Peer websocket_late_sender();

// An HTTP origin that answers every request with a body holding the request line and headers
// it received, one per line ("Name: value"), then an empty line and the request body (chunked
// bodies decoded).
Peer http_echo_origin();

}  // namespace oxbrow::test_support
