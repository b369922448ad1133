"""What a client sees of the end of a relayed transfer, through every inbound protocol: an origin
that resets its connection mid-transfer, a hop whose connection is lost (an h2:// hop to a
second engine, cut in between), a drain window that cuts the direction still open after the
client's half-close, and a clean end. A transfer that stopped ends abortively (a TCP reset, or
RST_STREAM(CONNECT_ERROR) on the HTTP/2 listener); only a clean end reads as an end of stream."""

import contextlib
import socket
import threading
import time

import pytest

import _oxbrow
from helpers import (PROTOCOLS, bound_port, fixed, listener, listener_config, read_head, running, socks5,
                     through_upstream, tunnel_config)
from oxbrow_support import (Forwarder, LoopbackPeer, WebSocketClient, abort_connection, free_port, read_until_end,
                            self_signed_certificate)

PAYLOAD = (bytes(range(251)) * 8000)[:2_000_000]
# What the origin sends before it idles, in the drain case.
GREETING = b"hello before the idle origin"
# What the client reads before the hop is cut.
BEFORE_CUT = 64 * 1024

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


@pytest.mark.parametrize("wire", ["reverse", "vexo backward"])
@pytest.mark.parametrize("stopped", ["server", "client"])
def test_a_stop_that_cuts_a_reverse_tunnels_transfer_reaches_the_external_client_as_a_reset(wire, stopped):
    """The tunnel's server and client in services of their own: the one that stops cuts the
    transfer it carries, and the external client learns it was cut rather than ended."""
    vexo = "vexo_compat = true\n" if wire == "vexo backward" else ""
    with contextlib.ExitStack() as stack:
        # It sends ahead, into the tunnel end waiting for the external client, then idles.
        origin = stack.enter_context(Origin("stop cut", http=False))
        control, external = free_port(), free_port()
        server_part, client_part = tunnel_config(control, external, origin.peer.port, server_tls=vexo,
                                                 client_tls=vexo).split("[[reverse_clients]]")
        services = {"server": stack.enter_context(running(server_part + '[routing]\ndefault = "direct"\n')),
                    "client": stack.enter_context(running("version = 1\n\n[[reverse_clients]]" + client_part))}
        conn, first = external_client(external)
        stack.callback(conn.close)
        services[stopped].shutdown()
        data, end = read_until_end(conn)
    data = first + data
    assert end == "reset", f"{len(data)} bytes, then {end}"
    assert len(data) < len(PAYLOAD) and PAYLOAD.startswith(data)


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
