"""Trojan and WebSocket tunnel listeners end to end: the trojan program's client through our Trojan
listener (and, with a wrong password, to the fallback with every byte it sent), and
python3-websockets through our WebSocket tunnel listener, in clear and over TLS (and the Close status
of a tunnel that cannot be opened), and wss hops, which speak TLS from their first byte; an upload
that a WebSocket client ends with its Close and the close of its socket reaches a slow origin
whole, directly and through a ws hop."""

import asyncio
import base64
import contextlib
import hashlib
import os
import random
import socket
import ssl
import subprocess
import threading
import time

import pytest
import websockets
import websockets.exceptions

import _oxbrow
from helpers import bound_port, listener_config, socks_through_upstream
from oxbrow_support import (ByteSink, LoopbackPeer, Origin, WebSocketClient, consume_until_end, free_port, peer_env,
                            require, self_signed_certificate, trojan_client)


def trojan_listener(cert, key, fallback_port):
    return listener_config(("trojan",), extra=f"""
[listeners.tls]
cert = "{cert}"
key = "{key}"

[listeners.trojan]
password = "s3cret"
fallback = "127.0.0.1:{fallback_port}"
""")


def curl_through_socks(port, url):
    return subprocess.run([require("curl"), "-sS", "--max-time", "20", "--socks5-hostname", f"127.0.0.1:{port}", url],
                          capture_output=True, env=peer_env(), timeout=30)


def test_trojan_client_reaches_the_origin_and_a_wrong_password_lands_on_the_fallback(tmp_path):
    cert, key = self_signed_certificate(tmp_path)
    with Origin() as origin, ByteSink() as fallback:
        service = _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(trojan_listener(cert, key, fallback.port)))
        with service.start() as handle:
            port = bound_port(handle)
            with trojan_client(tmp_path, "good", port, "s3cret", cert) as client:
                done = curl_through_socks(client.port, origin.url("/through-trojan"))
                assert done.stdout == b"hello from origin", done.stderr
                assert origin.seen[-1]["path"] == "/through-trojan"

            with trojan_client(tmp_path, "wrong", port, "guess", cert) as client:
                curl = subprocess.Popen([require("curl"), "-sS", "--max-time", "5", "--socks5-hostname",
                                         f"127.0.0.1:{client.port}", origin.url("/to-fallback")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=peer_env())
                try:
                    request_line = b"GET /to-fallback HTTP/1.1\r\n"
                    assert fallback.wait_for(lambda data: request_line in data), fallback.received
                finally:
                    curl.wait(timeout=30)
    received = next(data for data in fallback.received if request_line in data)
    # The whole Trojan request, from its first byte: the wrong hash, CR LF, CONNECT to the origin.
    expected_head = hashlib.sha224(b"guess").hexdigest().encode() + b"\r\n\x01"
    assert received.startswith(expected_head), received[:80]
    assert all(seen["path"] != "/to-fallback" for seen in origin.seen)


def test_a_short_request_of_another_protocol_is_answered_by_the_fallback(tmp_path):
    """An HTTP client on the Trojan port, such as a prober, gets the fallback web server's answer
    even when its request is shorter than a Trojan header."""
    cert, key = self_signed_certificate(tmp_path)
    with Origin() as origin:
        service = _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(trojan_listener(cert, key, origin.port)))
        with service.start() as handle:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            with socket.create_connection(("127.0.0.1", bound_port(handle)), timeout=20) as raw, \
                    context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.sendall(b"GET /probe HTTP/1.0\r\n\r\n")
                answer = b""
                while chunk := tls.recv(65536):
                    answer += chunk
    assert answer.startswith(b"HTTP/1.") and answer.endswith(b"hello from origin"), answer
    assert origin.seen[-1]["path"] == "/probe"


def websocket_listener(target_port, extra=""):
    return listener_config(("websocket",), extra=f'fixed_target = "127.0.0.1:{target_port}"\n{extra}')


async def tunnel_get(port, path, headers=None):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", extra_headers=headers or {}, max_size=None) as ws:
        await ws.send(f"GET {path} HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        try:
            while True:
                message = await ws.recv()
                assert isinstance(message, bytes)
                answer += message
        except websockets.exceptions.ConnectionClosed as closed:
            # The tunnel's end is a Close frame without a status code.
            assert closed.rcvd is not None and closed.rcvd.code == 1005, closed
        return answer


def test_python_websockets_tunnels_through_the_websocket_listener():
    with Origin() as origin:
        service = _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(websocket_listener(origin.port)))
        with service.start() as handle:
            port = bound_port(handle)
            answer = asyncio.run(tunnel_get(port, "/through-websocket"))
            assert answer.startswith(b"HTTP/1.") and answer.endswith(b"hello from origin"), answer
            assert origin.seen[-1]["path"] == "/through-websocket"


@pytest.mark.parametrize(("target", "extra"), [
    (lambda: f"127.0.0.1:{free_port()}", ""),
    (lambda: "blocked.test:80", '[[rules]]\nid = "blocked"\nhost_exact = "blocked.test"\nreject = "blocked"\n'),
], ids=["refused", "rejected by a rule"])
def test_a_tunnel_the_websocket_listener_cannot_open_closes_with_status_1011(target, extra):
    async def first_message(port):
        async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
            with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
                await asyncio.wait_for(ws.recv(), 20)
            return closed.value

    config = listener_config(("websocket",), extra=f'fixed_target = "{target()}"\n{extra}')
    with _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(config)).start() as handle:
        closed = asyncio.run(first_message(bound_port(handle)))
    assert closed.rcvd is not None and closed.rcvd.code == 1011, closed


def test_websocket_listener_checks_basic_proxy_credentials():
    auth = 'auth = { type = "password", username = "alice", password = "s3cret" }\n'
    with Origin() as origin:
        service = _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(websocket_listener(origin.port, auth)))
        with service.start() as handle:
            port = bound_port(handle)
            good = {"Proxy-Authorization": "Basic " + base64.b64encode(b"alice:s3cret").decode()}
            assert asyncio.run(tunnel_get(port, "/authed", good)).endswith(b"hello from origin")
            for headers in ({}, {"Proxy-Authorization": "Basic " + base64.b64encode(b"alice:wrong").decode()}):
                with pytest.raises((websockets.exceptions.InvalidHandshake, ConnectionError, EOFError)):
                    asyncio.run(tunnel_get(port, "/refused", headers))
            assert [s["path"] for s in origin.seen] == ["/authed"]


def test_an_upgrade_carrying_a_large_cookie_is_tunnelled_and_a_head_beyond_the_limit_gets_431():
    with Origin() as origin:
        service = _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(websocket_listener(origin.port)))
        with service.start() as handle:
            port = bound_port(handle)
            answer = asyncio.run(tunnel_get(port, "/with-cookie", {"Cookie": "c" * 1400}))
            assert answer.endswith(b"hello from origin"), answer
            with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
                asyncio.run(tunnel_get(port, "/too-large", {"Cookie": "c" * 40000}))
            assert refused.value.status_code == 431
            assert [s["path"] for s in origin.seen] == ["/with-cookie"]


def test_a_websocket_listener_without_a_fixed_target_starts_and_closes_every_connection():
    async def handshake(port):
        async with websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=10):
            pass

    service = _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(listener_config(("websocket",))))
    with service.start() as handle:
        port = bound_port(handle)
        for _ in range(2):
            # Closed without any answer (a reset when the request was still unread): the client sees
            # no HTTP response to its upgrade.
            with pytest.raises(websockets.exceptions.InvalidMessage) as refused:
                asyncio.run(handshake(port))
            assert isinstance(refused.value.__cause__, (EOFError, ConnectionResetError)), refused.value.__cause__
        deadline = time.monotonic() + 10
        while handle.status()["active_connections"] and time.monotonic() < deadline:
            time.sleep(0.01)
        assert handle.status()["active_connections"] == 0


def test_an_oversized_message_ends_the_tunnel():
    async def send_too_much(port):
        async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None) as ws:
            await ws.send(b"x" * 8_388_609)
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                while True:
                    await asyncio.wait_for(ws.recv(), 20)

    with ByteSink() as target:
        service = _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(websocket_listener(target.port)))
        with service.start() as handle:
            port = bound_port(handle)
            asyncio.run(send_too_much(port))
    # Nothing of the oversized message reached the target.
    assert all(data == b"" for data in target.received)


def tls_websocket_listener(target_port, cert, key):
    return websocket_listener(target_port, f"""
[listeners.tls]
cert = "{cert}"
key = "{key}"
""")


def test_python_websockets_over_tls_through_the_websocket_listener_byte_exact(tmp_path):
    cert, key = self_signed_certificate(tmp_path)
    messages = [os.urandom(1), os.urandom(65536), os.urandom(300_000)]

    async def echoed(port):
        context = ssl.create_default_context(cafile=str(cert))
        async with websockets.connect(f"wss://127.0.0.1:{port}/", ssl=context, max_size=None) as ws:
            for message in messages:
                await ws.send(message)
            answer = b""
            while len(answer) < sum(map(len, messages)):
                answer += await asyncio.wait_for(ws.recv(), 20)
            return answer

    with LoopbackPeer() as echo_peer:
        config = _oxbrow.PyOxbrowConfig.from_toml(tls_websocket_listener(echo_peer.port, cert, key))
        with _oxbrow.PyOxbrowService(config).start() as handle:
            assert asyncio.run(echoed(bound_port(handle))) == b"".join(messages)


def one_upstream(uri):
    return f'version = 1\n[[upstreams]]\nid = "u"\nuri = "{uri}"\n'


def socks5_request(port, target_port):
    """A SOCKS5 CONNECT to 127.0.0.1:`target_port` sent through the listener on `port`; its socket."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.sendall(b"\x05\x01\x00")
    assert sock.recv(2) == b"\x05\x00"
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + target_port.to_bytes(2, "big"))
    return sock


@pytest.mark.parametrize("via", ["connector", "vexo connector", "listener"])
def test_a_wss_hop_opens_with_a_tls_handshake_record(via):
    firsts = []

    def keep_the_first_record(conn):
        # Its header, then its first byte; then the connection ends, which fails the handshake.
        data = b""
        while len(data) < 6 and (chunk := conn.recv(65536)):
            data += chunk
        firsts.append(data)

    with LoopbackPeer(keep_the_first_record) as peer:
        uri = f"wss://127.0.0.1:{peer.port}"
        if via == "listener":
            config = _oxbrow.PyOxbrowConfig.from_toml(socks_through_upstream(uri))
            with _oxbrow.PyOxbrowService(config).start() as handle, socks5_request(bound_port(handle), 9) as sock:
                assert sock.recv(10)[:2] != b"\x05\x00"
        else:
            connector = (_oxbrow.PyOutboundConnector.from_toml(one_upstream(uri)) if via == "connector"
                         else _oxbrow.PyOutboundConnector.from_vexo_uri(uri))
            with pytest.raises(_oxbrow.ConnectionError, match="hop 0: tls handshake failed"):
                connector.connect_tcp("127.0.0.1", 9, 30.0)
    # A TLS handshake record holding a ClientHello; nothing of the upgrade request in clear.
    assert len(firsts) == 1 and firsts[0][:2] == b"\x16\x03" and firsts[0][5] == 0x01, firsts


def test_a_wss_hop_to_a_plain_text_websocket_listener_fails_with_a_tls_error():
    with LoopbackPeer() as echo_peer:
        # The listener waits for an upgrade request, which a ClientHello never completes, until
        # its handshake bound.
        plain_listener = websocket_listener(echo_peer.port) + '[timeouts]\nhandshake = "1s"\n'
        config = _oxbrow.PyOxbrowConfig.from_toml(plain_listener)
        with _oxbrow.PyOxbrowService(config).start() as handle:
            port = bound_port(handle)
            plain = _oxbrow.PyOutboundConnector.from_toml(one_upstream(f"ws://127.0.0.1:{port}"))
            with plain.connect_tcp("127.0.0.1", 9, 10.0) as stream:
                stream.sendall(b"in clear")
                assert stream.readexactly(8) == b"in clear"
            secure = _oxbrow.PyOutboundConnector.from_toml(one_upstream(f"wss://127.0.0.1:{port}"))
            with pytest.raises(_oxbrow.ConnectionError) as failed:
                secure.connect_tcp("127.0.0.1", 9, 30.0)
            assert "hop 0: tls handshake failed" in str(failed.value), failed.value
            socks = _oxbrow.PyOxbrowConfig.from_toml(socks_through_upstream(f"wss://127.0.0.1:{port}"))
            with _oxbrow.PyOxbrowService(socks).start() as through, socks5_request(bound_port(through), 9) as sock:
                reply = sock.recv(10)
                assert reply[:2] != b"\x05\x00", reply


UPLOAD = random.Random(11).randbytes(20_000_000)
UPLOAD_DIGEST = hashlib.sha256(UPLOAD).digest()
SLOW_RATE = 2_000_000  # bytes a second
UPLOAD_TIMEOUT = 60.0


class SlowOrigin:
    """Reads at SLOW_RATE until its connection ends, keeping a digest of what it got."""

    def __init__(self):
        self.digest = hashlib.sha256()
        self.count = 0
        self.start = None
        self.end = "not connected"
        self.ended = threading.Event()
        self.peer = LoopbackPeer(self.serve)

    def take(self, data):
        if self.start is None:
            self.start = time.monotonic()
        self.digest.update(data)
        self.count += len(data)
        delay = self.start + self.count / SLOW_RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def serve(self, conn):
        conn.settimeout(UPLOAD_TIMEOUT)
        try:
            self.end = consume_until_end(conn, self.take)[1]
        finally:
            self.ended.set()


def upload_over_websocket(port):
    """The payload as binary messages, our Close, and the socket closed at once: the kernel still
    delivers all of it, and answers whatever comes after with a reset."""
    client = WebSocketClient(port, UPLOAD_TIMEOUT)
    for start in range(0, len(UPLOAD), 65536):
        client.sendall(UPLOAD[start:start + 65536])
    client.send_close()
    client.close()


def upload_through_a_ws_hop(port, origin_port):
    """The payload through a SOCKS5 listener whose upstream is the ws hop, then our FIN: the hop
    sends its Close and later ends its connection while the far side has not read everything."""
    with socks5_request(port, origin_port) as sock:
        assert sock.recv(10)[:2] == b"\x05\x00"
        sock.sendall(UPLOAD)
        sock.shutdown(socket.SHUT_WR)
        with contextlib.suppress(ConnectionResetError):
            consume_until_end(sock, lambda _: None)


@pytest.mark.parametrize("hop", [False, True], ids=["websocket listener", "via ws"])
def test_an_upload_ended_by_a_close_and_the_sockets_close_reaches_a_slow_origin_whole(hop):
    origin = SlowOrigin()
    with origin.peer, contextlib.ExitStack() as stack:
        far = stack.enter_context(_oxbrow.PyOxbrowService(
            _oxbrow.PyOxbrowConfig.from_toml(websocket_listener(origin.peer.port))).start())
        if hop:
            near = stack.enter_context(_oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(
                socks_through_upstream(f"ws://127.0.0.1:{bound_port(far)}"))).start())
            upload_through_a_ws_hop(bound_port(near), origin.peer.port)
        else:
            upload_over_websocket(bound_port(far))
        assert origin.ended.wait(UPLOAD_TIMEOUT), f"the origin has {origin.count:,} bytes and no end"
    assert (origin.count, origin.end) == (len(UPLOAD), "eof")
    assert origin.digest.digest() == UPLOAD_DIGEST
