"""What a client sees of the end of a relayed transfer, through every inbound protocol: an origin
that resets its connection mid-transfer, a hop whose connection is lost (an h2:// hop to a
second engine, cut in between), a drain window that cuts the direction still open after the
client's half-close, and a clean end. A transfer that stopped ends abortively (a TCP reset, or
RST_STREAM(CONNECT_ERROR) on the HTTP/2 listener); only a clean end reads as an end of stream."""

import contextlib
import socket
import struct
import threading
import time

import h2.errors
import h2.events
import pytest

import _oxbrow
from helpers import bound_port, listener_config, through_upstream, tunnel_config
from oxbrow_support import (Forwarder, H2Client, LoopbackPeer, ShadowsocksClient, WebSocketClient, abort_connection,
                            free_port, read_until_end, receive_exactly, self_signed_certificate, socks5_address,
                            trojan_connect)

PAYLOAD = (bytes(range(251)) * 8000)[:2_000_000]
# What the origin sends before it idles, in the drain case.
GREETING = b"hello before the idle origin"
# What the client reads before the hop is cut.
BEFORE_CUT = 64 * 1024
SS_PASSWORD = "abort pass"
TROJAN_PASSWORD = "s3cret"


class StreamClient:
    """A client on a socket-like connection whose end reads as an end of stream or a reset."""

    def __init__(self, conn):
        self.conn = conn

    def half_close(self):
        self.conn.shutdown(socket.SHUT_WR)

    def read_until_end(self, limit=None):
        return read_until_end(self.conn, limit)

    def close(self):
        self.conn.close()


def socks5_over(sock, target_port):
    sock.sendall(b"\x05\x01\x00")
    assert sock.recv(2) == b"\x05\x00"
    sock.sendall(b"\x05\x01\x00" + socks5_address("127.0.0.1", target_port))
    reply = receive_exactly(sock, 10)
    assert reply[1] == 0, reply
    return StreamClient(sock)


def socks5(port, target_port, _):
    return socks5_over(socket.create_connection(("127.0.0.1", port), timeout=20), target_port)


def socks4(port, target_port, _):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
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
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.sendall(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode())
    assert read_head(sock).startswith(b"HTTP/1.1 200"), "CONNECT refused"
    return StreamClient(sock)


class ForwardClient(StreamClient):
    """An absolute-form GET; what it reads is the response body, past the head."""

    def __init__(self, port, target_port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        sock.sendall(f"GET http://127.0.0.1:{target_port}/ HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode())
        assert read_head(sock).startswith(b"HTTP/1.1 200")
        super().__init__(sock)


def raw(port, _target_port, _):
    return StreamClient(socket.create_connection(("127.0.0.1", port), timeout=20))


def unix(_port, target_port, setup):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(20)
    sock.connect(setup["unix_path"])
    return socks5_over(sock, target_port)


class ShadowsocksStream(StreamClient):
    def __init__(self, port, target_port):
        super().__init__(ShadowsocksClient(port, SS_PASSWORD, target_port))


class TrojanStream(StreamClient):
    def __init__(self, port, target_port):
        super().__init__(trojan_connect(port, TROJAN_PASSWORD, target_port))


class WebSocketStream(StreamClient):
    """The tunnel's clean end is the server's Close frame; a FIN without it is neither."""

    def __init__(self, port, _target_port):
        super().__init__(WebSocketClient(port))

    def read_until_end(self, limit=None):
        data, end = super().read_until_end(limit)
        if end == "eof" and not self.conn.closed:
            end = "fin without a Close frame"
        return data, end


class H2Tunnel:
    """A CONNECT stream on the HTTP/2 listener: END_STREAM is its end of stream, RST_STREAM with
    CONNECT_ERROR its reset."""

    def __init__(self, port, target_port):
        self.client = H2Client(port)
        self.client.sock.settimeout(20)
        self.stream = self.client.connect(f"127.0.0.1:{target_port}")
        self.taken = 0
        headers, ended = self.client.response(self.stream)
        assert headers[":status"] == "200" and not ended

    def half_close(self):
        self.client.send(self.stream, b"", end_stream=True)

    def _take(self):
        data = self.client.data.get(self.stream, b"")[self.taken:]
        self.taken += len(data)
        return data

    def read_until_end(self, limit=None):
        if limit is not None:
            self.client.wait(lambda _: len(self.client.data.get(self.stream, b"")) - self.taken >= limit)
            return self._take(), "open"
        end = self.client.end_of(self.stream)
        data = self._take()
        if isinstance(end, h2.events.StreamEnded):
            return data, "eof"
        if end.error_code == h2.errors.ErrorCodes.CONNECT_ERROR:
            return data, "reset"
        return data, f"reset with {end.error_code!r}"

    def close(self):
        self.client.sock.close()


def listener(protocols, extra=""):
    return listener_config(protocols, extra=extra).split("[routing]")[0]


def fixed(origin_port):
    return f'fixed_target = "127.0.0.1:{origin_port}"\n'


# Each inbound protocol: its listener (given the origin's port and the per-test setup) and how
# its client opens a tunnel to the origin.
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
    "h2": (lambda o, s: listener(("h2",)), lambda p, t, s: H2Tunnel(p, t)),
}

# A Unix-domain socket has no reset: its peer reads an end of stream however it is closed.
ABORTIVE = {name: "eof" if name == "unix" else "reset" for name in PROTOCOLS}
# Protocols without a half-close of the client's that leaves its read direction open: an HTTP/1
# forward request, a WebSocket Close (answered at once), a TLS close_notify.
NO_HALF_CLOSE = {"http-forward", "websocket", "trojan"}

SCENARIOS = ("origin reset", "hop lost", "drain cut", "clean end")
CASES = [pytest.param(p, s, id=f"{p}-{s.replace(' ', '-')}") for p in PROTOCOLS for s in SCENARIOS
         if not (s == "drain cut" and p in NO_HALF_CLOSE)]


def via_h2_hop(port):
    return through_upstream(f"h2://127.0.0.1:{port}")


class Origin:
    """The origin of one case: it sends its bytes (behind a response head for a forward request),
    then resets, ends cleanly or idles until the test is over."""

    def __init__(self, scenario, http):
        self.scenario = scenario
        self.http = http
        self.done = threading.Event()
        self.peer = LoopbackPeer(self.serve)

    def serve(self, conn):
        if self.http:
            read_head(conn)
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
        conn.sendall(GREETING if self.scenario == "drain cut" else PAYLOAD)
        if self.scenario == "origin reset":
            abort_connection(conn)
        elif self.scenario == "clean end":
            conn.shutdown(socket.SHUT_WR)
            read_until_end(conn)
        else:
            self.done.wait(60)

    def __enter__(self):
        self.peer.__enter__()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.peer.__exit__(*exc)


@contextlib.contextmanager
def running(toml):
    with _oxbrow.PyOxbrowService.from_toml(toml).start() as handle:
        yield handle


@pytest.mark.parametrize(("protocol", "scenario"), CASES)
def test_the_client_sees_a_transfer_that_stopped_as_a_reset_and_only_a_clean_end_as_an_end(protocol, scenario,
                                                                                            tmp_path):
    make_listener, open_client = PROTOCOLS[protocol]
    setup = {"unix_path": str(tmp_path / "proxy.sock")}
    if protocol == "trojan":
        setup["cert"], setup["key"] = self_signed_certificate(tmp_path)
    with contextlib.ExitStack() as stack:
        origin = stack.enter_context(Origin(scenario, http=protocol == "http-forward"))
        routing = '[routing]\ndefault = "direct"\n'
        if scenario == "hop lost":
            far = stack.enter_context(running(listener_config(("h2",))))
            forwarder = stack.enter_context(Forwarder(bound_port(far)))
            routing = via_h2_hop(forwarder.port)
        handle = stack.enter_context(running(make_listener(origin.peer.port, setup) + routing))
        client = open_client(bound_port(handle), origin.peer.port, setup)
        stack.callback(client.close)

        before = b""
        if scenario == "hop lost":
            before, _ = client.read_until_end(limit=BEFORE_CUT)
            forwarder.cut()
        if scenario == "drain cut":
            client.half_close()
        data, end = client.read_until_end()
        data = before + data

    sent = GREETING if scenario == "drain cut" else PAYLOAD
    if scenario == "clean end":
        assert (len(data), end) == (len(PAYLOAD), "eof")
        assert data == PAYLOAD
    else:
        assert end == ABORTIVE[protocol], f"{len(data)} bytes, then {end}"
        assert sent.startswith(data)


class WatchingOrigin:
    """An origin that greets its client and then only reads, keeping how its connection ended."""

    def __init__(self):
        self.ended = threading.Event()
        self.end = None
        self.peer = LoopbackPeer(self.serve)

    def serve(self, conn):
        conn.sendall(GREETING)
        _, self.end = read_until_end(conn)
        self.ended.set()

    def __enter__(self):
        self.peer.__enter__()
        return self

    def __exit__(self, *exc):
        self.peer.__exit__(*exc)


@pytest.mark.parametrize("hop", [False, True], ids=["direct", "through an h2 hop"])
def test_a_client_that_resets_its_connection_reaches_the_origin_as_a_reset(hop):
    with contextlib.ExitStack() as stack:
        origin = stack.enter_context(WatchingOrigin())
        routing = '[routing]\ndefault = "direct"\n'
        if hop:
            far = stack.enter_context(running(listener_config(("h2",))))
            routing = via_h2_hop(bound_port(far))
        handle = stack.enter_context(running(listener(("socks5",)) + routing))
        client = socks5(bound_port(handle), origin.peer.port, None)
        data, _ = client.read_until_end(limit=len(GREETING))
        assert data == GREETING
        abort_connection(client.conn)
        assert origin.ended.wait(20)
    assert origin.end == "reset"


def test_a_websocket_hop_whose_connection_ends_without_a_close_reaches_the_client_as_a_reset():
    """The far side's FIN with no Close frame before it is a lost connection, as RFC 6455 has it,
    not the end of the tunnel."""
    with contextlib.ExitStack() as stack:
        origin = stack.enter_context(Origin("hop lost", http=False))
        far = stack.enter_context(running(listener(("websocket",), fixed(origin.peer.port)) +
                                          '[routing]\ndefault = "direct"\n'))
        forwarder = stack.enter_context(Forwarder(bound_port(far)))
        handle = stack.enter_context(running(listener(("socks5",)) + through_upstream(f"ws://127.0.0.1:{forwarder.port}")))
        client = socks5(bound_port(handle), origin.peer.port, None)
        stack.callback(client.close)
        before, _ = client.read_until_end(limit=BEFORE_CUT)
        forwarder.cut()
        data, end = client.read_until_end()
    assert end == "reset", f"{len(before) + len(data)} bytes, then {end}"
    assert PAYLOAD.startswith(before + data)


def test_a_websocket_client_that_ends_its_connection_without_a_close_reaches_the_origin_as_a_reset():
    with contextlib.ExitStack() as stack:
        origin = stack.enter_context(WatchingOrigin())
        handle = stack.enter_context(running(listener(("websocket",), fixed(origin.peer.port)) +
                                             '[routing]\ndefault = "direct"\n'))
        client = WebSocketClient(bound_port(handle))
        assert client.recv(len(GREETING)) == GREETING
        client.sock.shutdown(socket.SHUT_WR)
        assert origin.ended.wait(20)
        client.close()
    assert origin.end == "reset"


def answer_then_end(reset):
    """An origin that sends the payload once its client has spoken, then resets or ends. The
    reverse client dials its target ahead of the external client that speaks, so the connection
    ready for the next one ends silently with the service."""
    def serve(conn):
        _, end = read_until_end(conn, limit=2)
        if end != "open":
            return
        conn.sendall(PAYLOAD)
        if reset:
            abort_connection(conn)
        else:
            conn.shutdown(socket.SHUT_WR)
            read_until_end(conn)
    return serve


def external_client(port, timeout=20):
    """An external client of a reverse server, once the server accepts it and a ready control
    connection answers it: the server binds after the start, the client logs in after that."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except ConnectionRefusedError:
            assert time.monotonic() < deadline, "the reverse server never listened"
            time.sleep(0.05)
            continue
        conn.sendall(b"go")
        try:
            first = conn.recv(65536)
        except ConnectionResetError:
            first = b""
        if first:
            return conn, first
        conn.close()
        assert time.monotonic() < deadline, "no control connection answered"
        time.sleep(0.05)


@pytest.mark.parametrize("wire", ["reverse", "vexo backward"])
@pytest.mark.parametrize("scenario", ["origin reset", "clean end"])
def test_a_reverse_tunnel_passes_the_targets_reset_on_to_the_external_client(wire, scenario):
    vexo = "vexo_compat = true\n" if wire == "vexo backward" else ""
    with LoopbackPeer(answer_then_end(scenario == "origin reset")) as origin:
        control, external = free_port(), free_port()
        with running(tunnel_config(control, external, origin.port, server_tls=vexo, client_tls=vexo)):
            conn, first = external_client(external)
            with conn:
                data, end = read_until_end(conn)
    data = first + data
    if scenario == "clean end":
        assert (len(data), end) == (len(PAYLOAD), "eof")
        assert data == PAYLOAD
    else:
        assert end == "reset", f"{len(data)} bytes, then {end}"
        assert PAYLOAD.startswith(data)


def test_a_stop_that_cuts_a_transfer_reaches_the_client_and_the_origin_as_resets():
    """A transfer still running when the stop's grace is over was cut, not completed: both of
    its sides learn so."""
    with contextlib.ExitStack() as stack:
        origin = stack.enter_context(WatchingOrigin())
        service = _oxbrow.PyOxbrowService.from_toml(listener(("socks5",)).replace(
            "version = 1\n", 'version = 1\n\n[process]\nshutdown_grace = "100ms"\n', 1) +
            '[routing]\ndefault = "direct"\n')
        handle = stack.enter_context(service.start())
        client = socks5(bound_port(handle), origin.peer.port, None)
        stack.callback(client.close)
        data, _ = client.read_until_end(limit=len(GREETING))
        assert data == GREETING
        handle.shutdown()
        _, end = client.read_until_end()
        assert origin.ended.wait(20)
    assert (end, origin.end) == ("reset", "reset")
