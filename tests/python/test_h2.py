"""HTTP/2 CONNECT end to end: python3-h2 against our h2 listener (tunnels, refusals, proxy
authentication, tunnels that cannot be opened), and our HTTP/2 hop through nghttpx in HTTP/2
proxy mode (connection sharing, the refusal of a proxy that wants credentials) and through our
own h2 listener, also when that listener ends idle connections under the hop's pool."""

import base64
import contextlib
import fcntl
import hashlib
import socket
import struct
import termios
import threading
import time

import h2.errors
import h2.events
import h2.settings
import pytest

import _oxbrow
from helpers import bound_port, listener_config, socks5_connect, socks5_request, socks_through_upstream
from oxbrow_support import Forwarder, H2Client, LoopbackPeer, Origin, free_port, nghttpx_proxy, read_until_end

AUTH = 'auth = { type = "password", username = "alice", password = "s3cret" }\n'


@contextlib.contextmanager
def running(toml):
    with _oxbrow.PyOxbrowService.from_toml(toml).start() as handle:
        yield handle, bound_port(handle)


def basic(user, password):
    return ("proxy-authorization", "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode())


def get_through(client, stream_id, path):
    client.send(stream_id, f"GET {path} HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n".encode())
    return client.read_to_end(stream_id)


def test_h2_listener_tunnels_connect_resets_other_methods_and_refuses_a_bad_port():
    with Origin() as origin, running(listener_config(("h2",))) as (_, port):
        client = H2Client(port)
        tunnel = client.connect(f"127.0.0.1:{origin.port}")
        headers, ended = client.response(tunnel)
        assert headers[":status"] == "200" and not ended
        assert get_through(client, tunnel, "/over-h2").endswith(b"hello from origin")
        assert origin.seen[-1]["path"] == "/over-h2"

        get = client.request([(":method", "GET"), (":scheme", "http"), (":path", "/"), (":authority", "x")])
        reset = client.wait(lambda e: isinstance(e, h2.events.StreamReset) and e.stream_id == get)
        assert reset.error_code == h2.errors.ErrorCodes.PROTOCOL_ERROR
        assert not any(isinstance(e, h2.events.ResponseReceived) and e.stream_id == get for e in client.events)

        bad = client.connect("127.0.0.1:70000")
        headers, ended = client.response(bad)
        assert headers[":status"] == "400" and ended
        assert bad not in client.data

        # The connection is still good for another tunnel.
        again = client.connect(f"127.0.0.1:{origin.port}")
        assert client.response(again)[0][":status"] == "200"
        assert get_through(client, again, "/again").endswith(b"hello from origin")


BLOCKED = '[[rules]]\nid = "blocked"\nhost_exact = "blocked.test"\nreject = "blocked"\n'


@pytest.mark.parametrize(("extra", "target"), [
    ("", lambda: f"127.0.0.1:{free_port()}"),
    (BLOCKED, lambda: "blocked.test:80"),
], ids=["refused", "rejected by a rule"])
def test_h2_listener_resets_a_tunnel_it_cannot_open_with_connect_error(extra, target):
    with running(listener_config(("h2",), extra=extra)) as (_, port):
        client = H2Client(port)
        tunnel = client.connect(target())
        headers, ended = client.response(tunnel)
        assert headers[":status"] == "200" and not ended
        end = client.wait(lambda e: isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == tunnel)
        assert isinstance(end, h2.events.StreamReset) and end.error_code == h2.errors.ErrorCodes.CONNECT_ERROR, end
        assert tunnel not in client.data


def test_h2_listener_counts_every_tunnel_against_the_connection_limit():
    with LoopbackPeer() as echo, running(listener_config(("h2",), extra="connection_limit = 3\n")) as (_, port):
        client = H2Client(port)
        first, second, third = (client.connect(f"127.0.0.1:{echo.port}") for _ in range(3))
        # The connection holds one of the three slots itself.
        assert client.response(first)[0][":status"] == "200"
        assert client.response(second)[0][":status"] == "200"
        refused = client.wait(lambda e: isinstance(e, h2.events.StreamReset) and e.stream_id == third)
        assert refused.error_code == h2.errors.ErrorCodes.REFUSED_STREAM
        client.send(first, b"still carried")
        client.wait(lambda e: client.data.get(first, b"") == b"still carried")


def test_h2_listener_with_credentials_answers_407_until_they_match():
    with Origin() as origin, running(listener_config(("h2",), extra=AUTH)) as (_, port):
        client = H2Client(port)
        cases = [[], [basic("alice", "wrong")], [basic("mallory", "s3cret")], [("proxy-authorization", "Bearer x")]]
        for extra in cases:
            headers, ended = client.response(client.connect(f"127.0.0.1:{origin.port}", extra))
            assert (headers[":status"], headers.get("proxy-authenticate"), ended) == ("407", 'Basic realm="oxbrow"', True)
        # A bad target gets 400 even without credentials.
        assert client.response(client.connect("127.0.0.1:70000"))[0][":status"] == "400"
        good = client.connect(f"127.0.0.1:{origin.port}", [basic("alice", "s3cret")])
        assert client.response(good)[0][":status"] == "200"
        assert get_through(client, good, "/authed").endswith(b"hello from origin")


def test_h2_listener_gives_an_http1_client_no_answer():
    with running(listener_config(("h2",))) as (_, port):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(b"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        assert not answer.startswith(b"HTTP/1.1")


def test_h2_listener_ends_every_tunnel_that_ended_cleanly_with_end_stream_after_all_its_bytes():
    body = bytes(range(256)) * 1600  # 400 KiB
    streams = 100
    with LoopbackPeer(handler=lambda conn: conn.sendall(body)) as origin, \
            running(listener_config(("h2",))) as (_, port):
        client = H2Client(port)
        client.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2 ** 31 - 1})
        client.conn.increment_flow_control_window(2 ** 31 - 1 - 65535)
        ids = []
        for _ in range(streams):
            stream_id = client.conn.get_next_available_stream_id()
            client.conn.send_headers(stream_id, [(":method", "CONNECT"), (":authority", f"127.0.0.1:{origin.port}")])
            client.conn.end_stream(stream_id)
            ids.append(stream_id)
        client.flush()
        endings = {}
        client.wait(lambda e: isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
                    and endings.setdefault(e.stream_id, e) is not None and len(endings) == streams)
        resets = [i for i, e in endings.items() if isinstance(e, h2.events.StreamReset)]
        assert not resets, f"{len(resets)} of {streams} tunnels ended with RST_STREAM"
        assert all(client.data.get(i) == body for i in ids)


def test_h2_listener_ends_a_clean_tunnel_with_end_stream_and_resets_it_with_no_error_only_while_the_client_sends():
    body = bytes(range(256)) * 4096  # 1 MiB
    with LoopbackPeer(handler=lambda conn: conn.sendall(body)) as origin, \
            running(listener_config(("h2",))) as (_, port):
        client = H2Client(port)
        silent = client.connect(f"127.0.0.1:{origin.port}")
        ended = client.connect(f"127.0.0.1:{origin.port}")
        for tunnel in (silent, ended):
            assert client.response(tunnel)[0][":status"] == "200"
        client.send(ended, b"", end_stream=True)
        for tunnel in (silent, ended):
            assert isinstance(client.end_of(tunnel), h2.events.StreamEnded)
            assert client.data.get(tunnel) == body
        reset = client.wait(lambda e: isinstance(e, h2.events.StreamReset) and e.stream_id == silent)
        assert reset.error_code == h2.errors.ErrorCodes.NO_ERROR, reset
        assert not any(isinstance(e, h2.events.StreamReset) and e.stream_id == ended for e in client.events)


def unsent(sock):
    """Bytes the socket's kernel has not had acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


class SlowSink:
    """An origin that reads to its end at about `rate` bytes a second, and records what it got and
    whether its connection ended cleanly or was reset."""

    def __init__(self, rate=4 << 20):
        self.rate = rate
        self.digest = hashlib.sha256()
        self.size = 0
        self.ending = None
        self.done = threading.Event()

    def __call__(self, conn):
        try:
            while chunk := conn.recv(65536):
                self.digest.update(chunk)
                self.size += len(chunk)
                time.sleep(len(chunk) / self.rate)
            self.ending = "end"
        except ConnectionResetError:
            self.ending = "reset"
        finally:
            self.done.set()

    def result(self, timeout=60):
        assert self.done.wait(timeout), f"the origin still reads after {timeout} s, {self.size} bytes in"
        return self.size, self.digest.hexdigest(), self.ending


UPLOAD = bytes(range(256)) * (80 * 1024)  # 20 MiB


def test_h2_listener_delivers_an_upload_whose_client_ended_it_and_left_at_once_whole_to_a_slow_origin():
    sink = SlowSink()
    with LoopbackPeer(handler=sink) as origin, running(listener_config(("h2",))) as (_, port):
        client = H2Client(port)
        tunnel = client.connect(f"127.0.0.1:{origin.port}")
        assert client.response(tunnel)[0][":status"] == "200"
        sent = 0
        while sent < len(UPLOAD):
            client.wait(lambda e: client.conn.local_flow_control_window(tunnel) > 0)
            room = min(client.conn.local_flow_control_window(tunnel), client.conn.max_outbound_frame_size)
            piece = UPLOAD[sent:sent + room]
            sent += len(piece)
            client.send(tunnel, piece, end_stream=sent == len(UPLOAD))
        # Closed with frames of ours unread, the client's socket resets its connection and drops
        # what it has not sent yet: it leaves once its kernel has delivered the whole upload.
        deadline = time.monotonic() + 30
        while unsent(client.sock) > 0:
            assert time.monotonic() < deadline, f"{unsent(client.sock)} bytes still unsent"
            time.sleep(0.01)
        client.sock.close()
        assert sink.result() == (len(UPLOAD), hashlib.sha256(UPLOAD).hexdigest(), "end")


def test_h2_hop_through_nghttpx_delivers_a_half_closed_upload_whole_to_a_slow_origin():
    """After the upload's END_STREAM the hop lets the far proxy end the stream: a reset from it
    while the far side still delivers the upload's tail would cut that tail there."""
    sink = SlowSink()
    with LoopbackPeer(handler=sink) as origin, running(listener_config(("http",))) as (_, backend), \
            nghttpx_proxy(backend) as proxy, running(through_h2_hop(proxy.port)) as (_, port):
        sock = socks5_connect(port, origin.port)
        with sock:
            sock.sendall(UPLOAD)
            sock.shutdown(socket.SHUT_WR)
            assert sink.result() == (len(UPLOAD), hashlib.sha256(UPLOAD).hexdigest(), "end")


def goaway_then_eof(client):
    """The GOAWAY the server ends the connection with, once the connection has ended after it."""
    terminated = client.wait(lambda e: isinstance(e, h2.events.ConnectionTerminated))
    assert client.sock.recv(65536) == b""
    return terminated


def test_h2_listener_says_goodbye_to_an_idle_connection_with_goaway_then_closes():
    config = listener_config(("h2",)) + '[timeouts]\nhandshake = "1s"\n'
    with LoopbackPeer() as echo, running(config) as (_, port):
        quiet = H2Client(port)
        terminated = goaway_then_eof(quiet)
        assert (terminated.error_code, terminated.last_stream_id) == (h2.errors.ErrorCodes.NO_ERROR, 0)

        # After its last tunnel has ended, the GOAWAY names that tunnel as the last one processed.
        used = H2Client(port)
        tunnel = used.connect(f"127.0.0.1:{echo.port}")
        assert used.response(tunnel)[0][":status"] == "200"
        used.send(tunnel, b"ping")
        used.wait(lambda e: used.data.get(tunnel) == b"ping")
        used.conn.end_stream(tunnel)
        used.flush()
        assert isinstance(used.wait(lambda e: isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
                                    and e.stream_id == tunnel), h2.events.StreamEnded)
        terminated = goaway_then_eof(used)
        assert (terminated.error_code, terminated.last_stream_id) == (h2.errors.ErrorCodes.NO_ERROR, tunnel)


def frames_of(data):
    """The (type, flags, stream, payload) of each whole frame in `data`."""
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + length]))
        data = data[9 + length:]
    return frames


def test_h2_listener_ends_connections_whose_request_head_never_ends_and_lets_the_next_client_in():
    """Clients that fill the listener's limit with a header block they never end (HEADERS without
    END_HEADERS, never continued) are each told goodbye a handshake timeout after the block
    began, and close; a client after them is served."""
    config = listener_config(("h2",), extra="connection_limit = 10\n") + '[timeouts]\nhandshake = "1s"\n'
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes(9)[:3] + b"\x04" + bytes(5)
    unfinished = (1).to_bytes(3, "big") + b"\x01\x00" + (1).to_bytes(4, "big") + b"\x00"
    with LoopbackPeer() as echo, running(config) as (_, port):
        stuck = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(10)]
        started = time.monotonic()
        for sock in stuck:
            sock.sendall(preface + unfinished)
        for i, sock in enumerate(stuck):
            with sock:
                received = b""
                while chunk := sock.recv(65536):
                    received += chunk
            goaways = [f for f in frames_of(received) if f[0] == 0x7]
            assert goaways, f"connection {i} closed without a GOAWAY"
            assert goaways[-1][3] == bytes(8), goaways[-1]
        assert time.monotonic() - started < 5
        client = H2Client(port)
        tunnel = client.connect(f"127.0.0.1:{echo.port}")
        assert client.response(tunnel)[0][":status"] == "200"
        client.send(tunnel, b"after them")
        client.wait(lambda e: client.data.get(tunnel) == b"after them")
        client.sock.close()


def metric(handle, name):
    for line in handle.metrics_text().splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            return float(line.rsplit(" ", 1)[1])
    raise AssertionError(f"{name} not rendered")


def through_h2_hop(proxy_port, credentials=""):
    return socks_through_upstream(f"h2://{credentials}127.0.0.1:{proxy_port}")


def test_h2_hop_through_nghttpx_shares_a_connection_among_100_streams_and_opens_another_for_the_101st():
    with LoopbackPeer() as echo, running(listener_config(("http",))) as (_, backend), \
            nghttpx_proxy(backend) as proxy, running(through_h2_hop(proxy.port)) as (handle, port):
        opened_before = metric(handle, "oxbrow_h2_connections_total_total")
        tunnels = []
        try:
            for i in range(101):
                sock = socks5_connect(port, echo.port)
                sock.sendall(b"ping %d" % i)
                assert sock.recv(64) == b"ping %d" % i
                tunnels.append(sock)
                if i == 99:
                    assert metric(handle, "oxbrow_h2_connections_total_total") - opened_before == 1
            assert metric(handle, "oxbrow_h2_connections_total_total") - opened_before == 2
            assert metric(handle, "oxbrow_h2_streams_active") >= 101
        finally:
            for sock in tunnels:
                sock.close()


def test_h2_hop_reports_the_proxy_refusal_with_its_status():
    with running(listener_config(("http",), extra=AUTH)) as (_, backend), nghttpx_proxy(backend) as proxy:
        connector = _oxbrow.PyOutboundConnector.from_toml(
            f'version = 1\n[[upstreams]]\nid = "h2"\nuri = "h2://127.0.0.1:{proxy.port}"\n')
        with LoopbackPeer() as echo:
            try:
                connector.connect_tcp("127.0.0.1", echo.port, 10.0)
            except _oxbrow.OxbrowError as error:
                message = str(error)
            else:
                raise AssertionError("the connect through a proxy asking for credentials succeeded")
        assert "H2 protocol error: CONNECT rejected with status 407 Proxy Authentication Required" in message, message

        good = _oxbrow.PyOutboundConnector.from_toml(
            f'version = 1\n[[upstreams]]\nid = "h2"\nuri = "h2://alice:s3cret@127.0.0.1:{proxy.port}"\n')
        with LoopbackPeer() as echo:
            stream = good.connect_tcp("127.0.0.1", echo.port, 10.0)
            try:
                assert stream.write(b"through nghttpx") == 15
                assert stream.readexactly(15) == b"through nghttpx"
            finally:
                stream.close()


def test_h2_hop_through_our_own_h2_listener():
    with LoopbackPeer() as echo, running(listener_config(("h2",), extra=AUTH)) as (_, proxy), \
            running(through_h2_hop(proxy, "alice:s3cret@")) as (_, port):
        sock = socks5_connect(port, echo.port)
        with sock:
            payload = bytes(range(256)) * 4096
            sock.sendall(payload)
            received = b""
            while len(received) < len(payload):
                chunk = sock.recv(65536)
                assert chunk
                received += chunk
            assert received == payload


def test_h2_hop_opens_again_on_a_fresh_connection_what_a_listener_ending_idle_connections_left_unanswered():
    """The hop's pool keeps a connection 60 s; a far listener with a 1 s handshake timeout ends it
    1 s after its last tunnel. Tunnels opened after pauses spread around that second, some of
    them reaching the far side as it ends the pooled connection, each succeed: a request the far
    side refused or left unanswered goes once more, on a fresh connection."""
    far = listener_config(("h2",)) + '\n[timeouts]\nhandshake = "1s"\n'
    pauses = [0.5, 1.5] + [0.98 + 0.002 * i for i in range(21)]
    with LoopbackPeer() as echo, running(far) as (_, proxy), running(through_h2_hop(proxy)) as (handle, port):
        for i, pause in enumerate(pauses):
            try:
                sock = socks5_connect(port, echo.port)
                with sock:
                    sock.sendall(b"ping %d" % i)
                    assert sock.recv(64) == b"ping %d" % i
            except (AssertionError, OSError) as error:
                raise AssertionError(f"tunnel {i}, after a pause of {pauses[i - 1] if i else 0:.3f} s: {error!r}") from None
            time.sleep(pause)
        # The far side did end pooled connections under the hop.
        assert metric(handle, "oxbrow_h2_connections_total_total") >= 2


def connections_to(port):
    """The established TCP connections of this host to 127.0.0.1:`port`, client ends only."""
    count = 0
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            _, _, remote, state = line.split()[:4]
            if state == "01" and remote == f"0100007F:{port:04X}":
                count += 1
    return count


def test_h2_hop_to_a_far_listener_at_its_limit_refuses_promptly_and_holds_few_connections():
    """A far h2 listener with a connection limit far below the tunnels asked of it refuses the
    streams beyond it. Each refused client hears its refusal promptly, and a connection of the hop
    that carries no tunnel ends at once, so that the hop's connections to the far side stay
    bounded by the tunnels it carries and the opens in progress.

    Each open dials its own connection to the far side before the pool is asked. Once the near
    side's own connections and tunnels fill the far listener's limit, that connection waits in
    the far side's listen queue, and the refusal comes at the near side's connect timeout; the
    near side's timeout is short here so that "promptly" holds in that case too."""
    far = listener_config(("h2",), extra="connection_limit = 5\n")
    with LoopbackPeer() as echo, running(far) as (_, proxy), \
            running(through_h2_hop(proxy) + '\n[timeouts]\nconnect = "2s"\n') as (_, port):
        carried = []
        try:
            for i in range(40):
                started = time.monotonic()
                sock, code = socks5_request(port, echo.port, timeout=10)
                took = time.monotonic() - started
                if code == 0:
                    sock.sendall(b"ping %d" % i)
                    assert sock.recv(64) == b"ping %d" % i
                    carried.append(sock)
                else:
                    sock.close()
                    assert took < 3, f"tunnel {i} was refused after {took:.1f} s"
            assert 1 <= len(carried) < 5
            # The connection carrying the tunnels, and at most one on its way out.
            deadline = time.monotonic() + 5
            while connections_to(proxy) > 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert connections_to(proxy) <= 2, f"{connections_to(proxy)} connections to the far side"
            for i, sock in enumerate(carried):
                sock.sendall(b"still %d" % i)
                assert sock.recv(64) == b"still %d" % i
        finally:
            for sock in carried:
                sock.close()


@contextlib.contextmanager
def our_far_listener():
    with running(listener_config(("h2",))) as (_, port):
        yield port


@contextlib.contextmanager
def nghttpx_far_side():
    with running(listener_config(("http",))) as (_, backend), nghttpx_proxy(backend) as proxy:
        yield proxy.port


@pytest.mark.parametrize("far_side", [our_far_listener, nghttpx_far_side], ids=["our h2 listener", "nghttpx"])
def test_h2_hop_leaves_a_pooled_connection_whose_far_side_went_silent_once_an_open_on_it_was_given_up(far_side):
    """The far side of the hop's pooled connection goes silent, neither answering nor closing. The
    next open through the hop is given up at its connect timeout; the one after it is served at
    once on a fresh connection, and the tunnel the silent connection carried is cut as a reset
    once the connection has left a PING unanswered (10 s)."""
    with LoopbackPeer() as echo, far_side() as far, Forwarder(far) as path, \
            running(through_h2_hop(path.port) + '\n[timeouts]\nconnect = "2s"\n') as (_, port):
        carried = socks5_connect(port, echo.port)
        with carried:
            carried.sendall(b"before")
            assert carried.recv(64) == b"before"
            path.stall()
            given_up, code = socks5_request(port, echo.port, timeout=10)
            given_up.close()
            assert code != 0, "an open over the silent connection was answered"
            started = time.monotonic()
            fresh, code = socks5_request(port, echo.port, timeout=10)
            with fresh:
                took = time.monotonic() - started
                assert code == 0, f"the open after the given-up one failed with reply {code} after {took:.1f} s"
                assert took < 1, f"the open after the given-up one took {took:.1f} s"
                fresh.sendall(b"after")
                assert fresh.recv(64) == b"after"
            carried.settimeout(20)
            started = time.monotonic()
            _, how = read_until_end(carried)
            assert how == "reset", how
            assert time.monotonic() - started < 15
