"""Config builders of the end-to-end tests, and a client of a tunnel through each inbound
protocol (the origin, the peers and the child processes are in tests/support/python/oxbrow_support.py)."""

import contextlib
import socket
import struct
import time

import h2.errors
import h2.events

import _oxbrow
from oxbrow_support import (H2Client, ShadowsocksClient, WebSocketClient, consume_until_end, receive_exactly,
                            socks5_address, trojan_connect)


def bound_port(handle, name="main"):
    """The port the listener `name` of a running service is bound to."""
    return int(handle.bound_addresses()[name].rsplit(":", 1)[1])


def listener_config(protocols=("http", "socks4", "socks5"), extra=""):
    quoted = ", ".join(f'"{p}"' for p in protocols)
    return f"""version = 1

[[listeners]]
name = "main"
bind = "127.0.0.1:0"
protocols = [{quoted}]
{extra}
[routing]
default = "direct"
"""


def through_upstream(uri):
    """The upstream `uri` and the routing that sends every connection through it, to follow the
    listeners of a configuration."""
    return f"""
[[upstreams]]
id = "up"
uri = "{uri}"

[[upstream_groups]]
id = "via"
members = ["up"]

[routing]
default = "via"
"""


def socks_through_upstream(uri):
    """A SOCKS5 listener whose every connection goes through the one upstream `uri`."""
    return """version = 1

[[listeners]]
name = "main"
bind = "127.0.0.1:0"
protocols = ["socks5"]
""" + through_upstream(uri)


def socks5_request(port, target_port, timeout=20):
    """A CONNECT to 127.0.0.1:`target_port` through the SOCKS5 listener on `port`: the socket
    past the reply, and the reply's code."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.sendall(b"\x05\x01\x00")
    assert sock.recv(2) == b"\x05\x00"
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port))
    reply = b""
    while len(reply) < 10:
        chunk = sock.recv(10 - len(reply))
        assert chunk, "closed during the SOCKS5 reply"
        reply += chunk
    return sock, reply[1]


def socks5_connect(port, target_port, timeout=20):
    """A socket through the SOCKS5 listener on `port` to 127.0.0.1:`target_port`, past the reply."""
    sock, code = socks5_request(port, target_port, timeout)
    assert code == 0, code
    return sock


def wait_listening(port, timeout=10.0):
    """Returns once something accepts connections on 127.0.0.1:`port`, such as a server the
    service binds after its start returned."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except ConnectionRefusedError:
            assert time.monotonic() < deadline, f"nothing listens on {port}"
            time.sleep(0.05)


def tunnel_config(control, external, target, server_tls="", client_tls="", password="secret"):
    """A reverse server and a reverse client of one service, the client carrying each external
    client to `target`. `server_tls` and `client_tls` end the server and the client entry: keys,
    then sub-tables."""
    return f"""version = 1

[[reverse_servers]]
id = "edge"
control_bind = "127.0.0.1:{control}"
external_bind = "127.0.0.1:{external}"
auth_username = "user"
auth_password = "secret"
{server_tls}
[[reverse_clients]]
id = "inside"
server_addr = "127.0.0.1:{control}"
auth_username = "user"
auth_password = "{password}"
default_target_host = "127.0.0.1"
default_target_port = {target}
reconnect_initial = "50ms"
{client_tls}
[routing]
default = "direct"
"""


@contextlib.contextmanager
def running(toml):
    """A service started from the TOML document `toml`, stopped on leaving."""
    with _oxbrow.PyOxbrowService.from_toml(toml).start() as handle:
        yield handle


def listener(protocols, extra=""):
    """The listener "main" on `protocols`, for routing that follows."""
    return listener_config(protocols, extra=extra).split("[routing]")[0]


def fixed(origin_port):
    return f'fixed_target = "127.0.0.1:{origin_port}"\n'


DIRECT = '[routing]\ndefault = "direct"\n'
# A tunnel's handshake and each of its reads: generous, for a loaded machine.
TIMEOUT = 60
SS_PASSWORD = "tunnel pass"
TROJAN_PASSWORD = "s3cret"


class Tunnel:
    """A client's tunnel to the origin: what it reads, and how that ended."""

    def read_until_end(self, limit=None):
        data = bytearray()
        _, end = self.consume_until_end(data.extend, limit)
        return bytes(data), end


class StreamClient(Tunnel):
    """A client on a socket-like connection whose end reads as an end of stream or a reset."""

    def __init__(self, conn):
        self.conn = conn

    def settimeout(self, timeout):
        getattr(self.conn, "sock", self.conn).settimeout(timeout)

    def sendall(self, data):
        self.conn.sendall(data)

    def half_close(self):
        self.conn.shutdown(socket.SHUT_WR)

    def consume_until_end(self, take, limit=None):
        return consume_until_end(self.conn, take, limit)

    def after_end(self):
        """What followed the tunnel's own end beneath it: None when that end was the FIN itself or
        a FIN followed it, else what came instead."""
        return None

    def close(self):
        self.conn.close()


class LayeredStream(StreamClient):
    """A tunnel whose own end (`what`) comes before the FIN of the socket beneath."""

    what = "its end"

    def after_end(self):
        try:
            rest = self.conn.sock.recv(65536)
        except ConnectionResetError:
            return f"a reset after {self.what}"
        return f"{len(rest)} bytes after {self.what}" if rest else None


def socks5_over(sock, target_port):
    sock.sendall(b"\x05\x01\x00")
    assert sock.recv(2) == b"\x05\x00"
    sock.sendall(b"\x05\x01\x00" + socks5_address("127.0.0.1", target_port))
    reply = receive_exactly(sock, 10)
    assert reply[1] == 0, reply
    return StreamClient(sock)


def socks5(port, target_port, _):
    return socks5_over(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT), target_port)


def socks4(port, target_port, _):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.sendall(b"\x04\x01" + struct.pack(">H", target_port) + socket.inet_aton("127.0.0.1") + b"\x00")
    reply = receive_exactly(sock, 8)
    assert reply[1] == 0x5A, reply
    return StreamClient(sock)


def read_head(sock):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        assert chunk, f"closed during the head: {head!r}"
        head += chunk
    return head


def http_connect(port, target_port, _):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.sendall(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode())
    assert read_head(sock).startswith(b"HTTP/1.1 200"), "CONNECT refused"
    return StreamClient(sock)


class ForwardClient(StreamClient):
    """An absolute-form GET; what it reads is the response body, past the head."""

    def __init__(self, port, target_port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        sock.sendall(f"GET http://127.0.0.1:{target_port}/ HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode())
        assert read_head(sock).startswith(b"HTTP/1.1 200")
        super().__init__(sock)


def raw(port, _target_port, _):
    return StreamClient(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))


def unix(_port, target_port, setup):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    sock.connect(setup["unix_path"])
    return socks5_over(sock, target_port)


class ShadowsocksStream(StreamClient):
    def __init__(self, port, target_port):
        super().__init__(ShadowsocksClient(port, SS_PASSWORD, target_port, TIMEOUT))


class TrojanStream(LayeredStream):
    """Its half-close is close_notify, then the FIN; so is its clean end."""

    what = "close_notify"

    def __init__(self, port, target_port):
        super().__init__(trojan_connect(port, TROJAN_PASSWORD, target_port, TIMEOUT))


class WebSocketStream(LayeredStream):
    """The tunnel's clean end is the server's Close frame; a FIN without it is neither. Its
    half-close is our Close frame."""

    what = "the Close frame"

    def __init__(self, port, _target_port):
        super().__init__(WebSocketClient(port, TIMEOUT))

    def half_close(self):
        self.conn.send_close()

    def consume_until_end(self, take, limit=None):
        count, end = super().consume_until_end(take, limit)
        if end == "eof" and not self.conn.closed:
            end = "fin without a Close frame"
        return count, end


class H2Tunnel(Tunnel):
    """A CONNECT stream on the HTTP/2 listener: END_STREAM is its end of stream, RST_STREAM with
    CONNECT_ERROR its reset."""

    def __init__(self, port, target_port, window=None):
        self.client = H2Client(port, window)
        self.client.sock.settimeout(TIMEOUT)
        self.stream = self.client.connect(f"127.0.0.1:{target_port}")
        headers, ended = self.client.response(self.stream)
        assert headers[":status"] == "200" and not ended

    def settimeout(self, timeout):
        self.client.sock.settimeout(timeout)

    def sendall(self, data):
        """Sends `data` on the stream as the flow-control window lets it, taking in the window's
        updates (and nothing of the stream's own data) meanwhile."""
        view = memoryview(data)
        while view:
            room = min(len(view), self.client.conn.local_flow_control_window(self.stream),
                       self.client.conn.max_outbound_frame_size)
            if room == 0:
                assert self.client.receive(), "connection closed while sending"
                continue
            self.client.conn.send_data(self.stream, bytes(view[:room]))
            self.client.flush()
            view = view[room:]

    def half_close(self):
        self.client.send(self.stream, b"", end_stream=True)

    def consume_until_end(self, take, limit=None):
        count = 0

        def sink(data):
            nonlocal count
            count += len(data)
            take(data)

        if held := self.client.data.pop(self.stream, b""):
            sink(held)
        self.client.sinks[self.stream] = sink
        try:
            if limit is not None:
                while count < limit:
                    assert self.client.receive(), "connection closed"
                return count, "open"
            end = self.client.end_of(self.stream)
        finally:
            del self.client.sinks[self.stream]
        if isinstance(end, h2.events.StreamEnded):
            return count, "eof"
        if end.error_code == h2.errors.ErrorCodes.CONNECT_ERROR:
            return count, "reset"
        return count, f"reset with {end.error_code!r}"

    def _reset(self):
        return next((e for e in self.client.events if isinstance(e, h2.events.StreamReset)
                     and e.stream_id == self.stream), None)

    def after_end(self):
        """After the server's END_STREAM, our own, and then a PING: a reset of the stream that the
        server sent before it had our END_STREAM arrives ahead of the PING's answer. None when
        there was none, or one with NO_ERROR."""
        if self._reset() is None:
            self.half_close()
        self.client.conn.ping(b"tailsend")
        self.client.flush()
        self.client.wait(lambda e: isinstance(e, h2.events.PingAckReceived))
        reset = self._reset()
        if reset is None or reset.error_code == h2.errors.ErrorCodes.NO_ERROR:
            return None
        return f"RST_STREAM({reset.error_code!r}) after END_STREAM"

    def close(self):
        self.client.sock.close()


# Each inbound protocol: its listener (given the origin's port and the per-test setup: "unix_path",
# "cert" and "key" for TLS, an HTTP/2 client's flow-control "window") and how its client opens a
# tunnel to the origin.
PROTOCOLS = {
    "socks5": (lambda o, s: listener(("socks5",)), socks5),
    "socks4": (lambda o, s: listener(("socks4",)), socks4),
    "http-connect": (lambda o, s: listener(("http",)), http_connect),
    "http-forward": (lambda o, s: listener(("http",)), lambda p, t, s: ForwardClient(p, t)),
    "raw": (lambda o, s: listener(("raw",), fixed(o)), raw),
    "shadowsocks": (lambda o, s: listener(("shadowsocks",), f"""
[listeners.shadowsocks]
method = "chacha20-ietf-poly1305"
password = "{SS_PASSWORD}"
"""), lambda p, t, s: ShadowsocksStream(p, t)),
    "trojan": (lambda o, s: listener(("trojan",), f"""
[listeners.tls]
cert = "{s['cert']}"
key = "{s['key']}"

[listeners.trojan]
password = "{TROJAN_PASSWORD}"
fallback = "127.0.0.1:9"
"""), lambda p, t, s: TrojanStream(p, t)),
    "websocket": (lambda o, s: listener(("websocket",), fixed(o)), lambda p, t, s: WebSocketStream(p, t)),
    "unix": (lambda o, s: listener(("socks5",), f"""
[listeners.unix]
path = "{s['unix_path']}"
"""), unix),
    "h2": (lambda o, s: listener(("h2",)), lambda p, t, s: H2Tunnel(p, t, s.get("window"))),
}
