"""A transfer that ends cleanly reaches its receiver whole and then ends cleanly there, however
slowly the receiver reads: through every inbound protocol carried on TCP, and through a sample of
hops reached from a SOCKS5 client, for a download to a client that reads at 2 MB/s and sends
nothing until it has everything, and for an upload, half-closed after its payload, to an origin
that reads at 2 MB/s; each also with a receiver that pauses for 3 s with 3 MB to go. The payload
is far beyond what the kernel buffers of both sides hold, so that much of the transfer is still
queued for the receiver when the sender has ended. A clean end is a FIN; the server's Close frame
and then a FIN on a WebSocket; close_notify and then a FIN on Trojan; END_STREAM on the HTTP/2
listener, after which only a reset with NO_ERROR may come.

The rows run at once, so that the table takes about the time of its slowest row."""

import contextlib
import hashlib
import random
import socket
import threading
import time
import traceback
from pathlib import Path

import pytest

from helpers import DIRECT, PROTOCOLS, bound_port, fixed, listener, listener_config, running, socks5, through_upstream
from oxbrow_support import (LoopbackPeer, consume_until_end, microsocks, self_signed_certificate, ss_server,
                            tinyproxy)

SIZE = 20_000_000
PAYLOAD = random.Random(20).randbytes(SIZE)
DIGEST = hashlib.sha256(PAYLOAD).digest()
RATE = 2_000_000  # bytes a second, for the slow receiver
PAUSE_LEFT = 3_000_000
PAUSE = 3.0
CHUNK = 64 * 1024
# The flow-control window of the HTTP/2 listener's client, as large as browsers give: the listener
# may send far ahead of what the client has read.
H2_WINDOW = 16 << 20
# Generous: a loaded machine may stall any single operation for long.
IO_TIMEOUT = 60.0
ROW_LIMIT = 240.0

INBOUND = ("socks4", "socks5", "http-connect", "raw", "shadowsocks", "trojan", "websocket", "h2")
# Every service of the table: handshakes and connects as patient as the clients.
TIMEOUTS = '\n[timeouts]\nhandshake = "60s"\nconnect = "60s"\n'
HOP_METHOD = "chacha20-ietf-poly1305"
HOP_PASSWORD = "hop-pass"


def h2_hop(stack, _origin_port, _directory):
    far = stack.enter_context(running(listener_config(("h2",)) + TIMEOUTS))
    return f"h2://127.0.0.1:{bound_port(far)}"


def ws_hop(stack, origin_port, _directory):
    far = stack.enter_context(running(listener(("websocket",), fixed(origin_port)) + DIRECT + TIMEOUTS))
    return f"ws://127.0.0.1:{bound_port(far)}"


def ss_hop(stack, _origin_port, _directory):
    server = stack.enter_context(ss_server(HOP_METHOD, HOP_PASSWORD))
    return f"ss://{HOP_METHOD}:{HOP_PASSWORD}@127.0.0.1:{server.port}"


def socks5_hop(stack, _origin_port, _directory):
    return f"socks5://127.0.0.1:{stack.enter_context(microsocks()).port}"


def http_hop(stack, _origin_port, directory):
    return f"http://127.0.0.1:{stack.enter_context(tinyproxy(directory)).port}"


# Each hop and its far side: a second service of ours, or a peer program. No TLS hop: a service
# started through the module trusts only the built-in roots, never a test's own certificate.
HOPS = {"via h2": h2_hop, "via ws": ws_hop, "via ss": ss_hop, "via socks5": socks5_hop, "via http": http_hop}
# Paths whose listener names the origin: each row has services of its own. The rows of any other
# path share its services, so that the process holds few (each costs threads and start-up work).
FIXED_TARGET = {"raw", "websocket", "via ws"}

DIRECTIONS = ("download", "paused download", "upload", "paused upload")
ROWS = [pytest.param(path, direction, id=f"{path}-{direction}")
        for path in (*INBOUND, *HOPS) for direction in DIRECTIONS]


class Paced:
    """Takes what a receiver reads at RATE from its first byte, keeping a digest instead of the
    bytes; with `pause`, stops for PAUSE seconds once PAUSE_LEFT bytes are left."""

    def __init__(self, pause=False):
        self.digest = hashlib.sha256()
        self.count = 0
        self.pause = pause
        self.start = None

    def __call__(self, data):
        if self.start is None:
            self.start = time.monotonic()
        self.digest.update(data)
        self.count += len(data)
        if self.pause and SIZE - self.count <= PAUSE_LEFT:
            self.pause = False
            time.sleep(PAUSE)
            self.start += PAUSE
        delay = self.start + self.count / RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def whole(self):
        return self.count == SIZE and self.digest.digest() == DIGEST

    def describe(self):
        differs = "" if self.count != SIZE or self.whole() else " (their digest differs)"
        return f"{self.count:,} of {SIZE:,} bytes{differs}"


def ending(run):
    """How `run` (a blocking read to the end) ended, an exception included."""
    try:
        return run()
    except (OSError, AssertionError) as error:
        return f"{type(error).__name__}: {error}"


class DownloadOrigin:
    """Sends the payload at once, ends its side, and reads until its connection ends."""

    def __init__(self):
        self.peer = LoopbackPeer(self.serve)

    @staticmethod
    def serve(conn):
        conn.settimeout(IO_TIMEOUT)
        conn.sendall(PAYLOAD)
        conn.shutdown(socket.SHUT_WR)
        consume_until_end(conn, lambda _: None)


class UploadOrigin:
    """Reads at RATE (pausing as `pause` says) until its connection ends, then closes."""

    def __init__(self, pause):
        self.taken = Paced(pause)
        self.end = "not connected"
        self.ended = threading.Event()
        self.peer = LoopbackPeer(self.serve)

    def serve(self, conn):
        conn.settimeout(IO_TIMEOUT)
        self.end = "open"
        self.end = ending(lambda: consume_until_end(conn, self.taken)[1])
        self.ended.set()


class Shared:
    """What the rows of each path share, built by the first row that asks, kept until `stack`
    ends."""

    def __init__(self, stack):
        self.stack = stack
        self.lock = threading.Lock()
        self.entries = {}

    def get(self, path, build):
        with self.lock:
            entry = self.entries.setdefault(path, [threading.Lock(), None])
        with entry[0]:
            if entry[1] is None:
                entry[1] = build(self.stack)
            return entry[1]


class Row:
    """One row of the table, run on a thread of its own: what its receiving side got."""

    def __init__(self, path, direction, directory, shared):
        self.path = path
        self.direction = direction
        self.directory = directory
        self.shared = shared
        self.pause = self.direction.startswith("paused")
        self.upload = self.direction.endswith("upload")
        self.taken = Paced(self.pause)
        self.end = "not connected"
        self.client_end = None
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        try:
            with contextlib.ExitStack() as stack:
                origin = UploadOrigin(self.pause) if self.upload else DownloadOrigin()
                stack.enter_context(origin.peer)
                client = self.open(stack, origin.peer.port)
                stack.callback(client.close)
                client.settimeout(IO_TIMEOUT)
                if self.upload:
                    self.send(client, origin)
                else:
                    self.receive(client)
        except Exception as error:  # noqa: BLE001 (the row reports whatever stopped it)
            where = traceback.extract_tb(error.__traceback__)[-1]
            self.end = (f"{self.end}; the row failed: {type(error).__name__}: {error} "
                        f"({Path(where.filename).name}:{where.lineno})")

    def open(self, stack, origin_port):
        """The row's client, through services of its own where they name its origin, else
        through those its path shares."""
        own = self.path in FIXED_TARGET
        built = (self.build(stack, origin_port) if own else
                 self.shared.get(self.path, lambda shared: self.build(shared, None)))
        port, setup = built
        opener = socks5 if self.path in HOPS else PROTOCOLS[self.path][1]
        return opener(port, origin_port, setup)

    def build(self, stack, origin_port):
        """The services of the path (`origin_port` for those that name it): the port its
        clients open, and the setup they open it with."""
        if self.path in HOPS:
            uri = HOPS[self.path](stack, origin_port, self.directory)
            handle = stack.enter_context(running(listener(("socks5",)) + through_upstream(uri) + TIMEOUTS))
            return bound_port(handle), None
        setup = {"window": H2_WINDOW}
        if self.path == "trojan":
            setup["cert"], setup["key"] = self_signed_certificate(self.directory)
        handle = stack.enter_context(running(PROTOCOLS[self.path][0](origin_port, setup) + DIRECT + TIMEOUTS))
        return bound_port(handle), setup

    def receive(self, client):
        self.end = "open"

        def read():
            _, end = client.consume_until_end(self.taken)
            after = client.after_end() if end == "eof" else None
            return f"eof, then {after}" if after else end
        self.end = ending(read)

    def send(self, client, origin):
        for start in range(0, SIZE, CHUNK):
            client.sendall(PAYLOAD[start:start + CHUNK])
        client.half_close()
        self.client_end = ending(lambda: client.consume_until_end(lambda _: None)[1])
        origin.ended.wait(IO_TIMEOUT)
        self.taken, self.end = origin.taken, origin.end

    def outcome(self):
        """None when the receiver got every byte and then a clean end, else what it got."""
        if not self.thread.is_alive() and self.taken.whole() and self.end == "eof":
            return None
        receiver = "the origin" if self.upload else "the client"
        text = f"{receiver} got {self.taken.describe()}, then {self.end}"
        if self.thread.is_alive():
            text += f" (the row had not ended after {ROW_LIMIT:.0f} s)"
        if self.client_end is not None:
            text += f"; the uploading client's end: {self.client_end}"
        return text


@pytest.fixture(scope="module")
def table(request, tmp_path_factory):
    """The outcome of every row this session runs, all run at once."""
    keys = [(item.callspec.params["path"], item.callspec.params["direction"]) for item in request.session.items
            if item.module is request.module and hasattr(item, "callspec")]
    with contextlib.ExitStack() as stack:
        shared = Shared(stack)
        rows = {key: Row(*key, tmp_path_factory.mktemp("row"), shared) for key in keys}
        for row in rows.values():
            row.thread.start()
        deadline = time.monotonic() + ROW_LIMIT
        for row in rows.values():
            row.thread.join(max(0.0, deadline - time.monotonic()))
    return {key: row.outcome() for key, row in rows.items()}


@pytest.mark.parametrize(("path", "direction"), ROWS)
def test_a_clean_end_reaches_a_slow_receiver_with_every_byte_and_then_a_clean_end(path, direction, table):
    outcome = table[path, direction]
    assert outcome is None, outcome
