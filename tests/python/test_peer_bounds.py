"""Every state a peer can hold has a deadline and a bound, for every listener protocol, the admin
server, the reverse-tunnel server and the vexo backward server.

Stalls: every proper prefix of a valid opening, cut at each field or frame boundary, is sent on
connections of its own that then go silent; each connection must end within the handshake
deadline, and afterwards as many full openings as the service has slots must all be served at
once, which they cannot be if a stalled connection kept its slot.

Floods: each field whose length the peer chooses is sent without end; the service must refuse it
or end the connection, and the memory of the process that hosts the engine (this one) must stay
under a bound meanwhile."""

import base64
import contextlib
import hashlib
import os
import resource
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass
from typing import Callable, Optional

import hpack
import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import _oxbrow
from helpers import bound_port, wait_listening
from oxbrow_support import HostedService, LoopbackPeer, evp_bytes_to_key, free_port, self_signed_certificate
from oxbrow_support import Socks5UdpClient, Socks5UdpRefused, UdpEcho

HANDSHAKE_SECONDS = 1
# The listener's TLS handshake and the protocol's own handshake each have the deadline; the rest
# is room for a loaded machine, never a wait the test makes.
ENDS_WITHIN = 2 * HANDSHAKE_SECONDS + 8
# What one endless field may add to the memory of the process that hosts the engine.
MEMORY_BOUND = 48 << 20
FLOOD_CHUNK = 64 * 1024

TIMEOUTS = f'[timeouts]\nhandshake = "{HANDSHAKE_SECONDS}s"\nconnect = "1s"\n'
PASSWORD = "s3cret"
SS_METHOD, SS_KEY_LEN = "aes-128-gcm", 16
SSR_PREFIX = b"k3y"


# ---- the services --------------------------------------------------------------------------


def listener_doc(protocols, extra="", limit=1024, unix=None):
    quoted = ", ".join(f'"{p}"' for p in protocols)
    unix_table = f'[listeners.unix]\npath = "{unix}"\n' if unix else ""
    return f"""version = 1
{TIMEOUTS}
[[listeners]]
name = "main"
bind = "127.0.0.1:0"
protocols = [{quoted}]
connection_limit = {limit}
{extra}
{unix_table}
[routing]
default = "direct"
"""


@dataclass
class Env:
    """What a row's service needs from outside it: an echo target, a target that never answers
    a connect, a place for files."""
    echo: int
    blackhole: int
    tmp: str
    cert: str = ""
    key: str = ""


@dataclass
class Service:
    handle: object
    port: int = 0
    unix: Optional[str] = None
    control: int = 0
    external: int = 0

    def connect(self, port=None):
        if self.unix and port is None:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(ENDS_WITHIN)
            sock.connect(self.unix)
            return sock
        return socket.create_connection(("127.0.0.1", port or self.port), timeout=ENDS_WITHIN)


def start(doc):
    return _oxbrow.PyOxbrowService.from_toml(doc).start()


def on_listener(doc, unix=None):
    handle = start(doc)
    return Service(handle, port=bound_port(handle), unix=unix)


# ---- openings, as the pieces a client sends ------------------------------------------------


def socks5_request(port):
    """A CONNECT request to 127.0.0.1:`port`, cut inside its address as well as between fields."""
    address = socket.inet_aton("127.0.0.1") + struct.pack(">H", port)
    return [b"\x05\x01", b"\x00", b"\x01", address[:2], address[2:4], address[4:5], address[5:]]


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_SETTINGS = h2_frame(4, 0, 0)


def h2_connect_block(port):
    return hpack.Encoder().encode([(":method", "CONNECT"), (":authority", f"127.0.0.1:{port}")])


def shadowsocks_first_chunk(port, data=b""):
    """Salt, sealed length and sealed address (with `data` after it) of a Shadowsocks client."""
    salt = bytes(range(SS_KEY_LEN))
    subkey = HKDF(hashes.SHA1(), SS_KEY_LEN, salt, b"ss-subkey").derive(evp_bytes_to_key(PASSWORD.encode(), SS_KEY_LEN))
    aead = AESGCM(subkey)
    address = b"\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port) + data
    length = aead.encrypt((0).to_bytes(12, "little"), struct.pack(">H", len(address)), None)
    payload = aead.encrypt((1).to_bytes(12, "little"), address, None)
    return [salt[:8], salt[8:], length[:2], length[2:], payload[:3], payload[3:]]


def tls_record(kind, payload, version=b"\x03\x03"):
    return bytes([kind]) + version + struct.pack(">H", len(payload)) + payload


def ssr_opening(port, data=b""):
    hello = bytes(32)
    framed = tls_record(0x17, SSR_PREFIX + b"\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port) + data)
    return [b"GET / HTTP/1.1\r\n", b"Host: x\r\n", b"\r\n", tls_record(0x16, hello, b"\x03\x01")[:5], hello[:10],
            hello[10:], framed[:5], framed[5:7], framed[7:]]


def tls_client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def client_hello():
    """The first flight of a TLS client, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = tls_client_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    with contextlib.suppress(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


def trojan_header(port):
    return [hashlib.sha224(PASSWORD.encode()).hexdigest().encode()[:28],
            hashlib.sha224(PASSWORD.encode()).hexdigest().encode()[28:], b"\r\n", b"\x01", b"\x01",
            socket.inet_aton("127.0.0.1"), struct.pack(">H", port), b"\r\n"]


WEBSOCKET_UPGRADE = [b"GET / HT", b"TP/1.1\r\n", b"Host: x\r\n", b"Upgrade: websocket\r\n", b"Connection: Upgrade\r\n",
                     b"Sec-WebSocket-Key: " + base64.b64encode(bytes(16)) + b"\r\n", b"Sec-WebSocket-Version: 13\r\n",
                     b"\r\n"]


def prefixes(pieces):
    """Every proper prefix of the opening made of `pieces`, cut at each boundary between them."""
    return [b"".join(pieces[:k]) for k in range(len(pieces))]


# ---- what a row is -------------------------------------------------------------------------


@dataclass
class Row:
    """A service and its openings: `stalled(service)` gives one callable per stalled prefix that
    opens a connection and sends it; `served(service)` opens a connection with a whole opening
    and returns it with the bytes its answer starts with."""
    start: Callable[[], Service]
    stalled: Callable[[Service], list]
    # None: the vexo backward server, whose channels are served silently (backward_served_round).
    served: Optional[Callable[[Service], tuple]]
    # How many connections the service admits at once; every round opens that many.
    slots: int


def sending(service, data, port=None):
    def open_():
        sock = service.connect(port)
        if data:
            sock.sendall(data)
        return sock
    return open_


def stalled_at(pieces_of):
    """The stalled prefixes of the opening `pieces_of(service)` gives."""
    return lambda service: [sending(service, p) for p in prefixes(pieces_of(service))]


def answered(sock, data, expected):
    sock.sendall(data)
    return sock, expected


def trojan_stalled(service, target):
    def raw(prefix):
        return sending(service, prefix)

    def after_tls(prefix):
        def open_():
            tls = tls_client_context().wrap_socket(service.connect(), server_hostname="localhost")
            if prefix:
                tls.sendall(prefix)
            return tls
        return open_
    hello = client_hello()
    return [raw(b""), raw(hello[:5]), raw(hello[:40])] + [after_tls(p) for p in prefixes(trojan_header(target))]


def trojan_served(service, target):
    tls = tls_client_context().wrap_socket(service.connect(), server_hostname="localhost")
    return answered(tls, b"".join(trojan_header(target)) + b"ping", b"ping")


def h2_stalled(service, target):
    block = h2_connect_block(target)
    headers = h2_frame(1, 0x4, 1, block)
    pieces = [H2_PREFACE[:10], H2_PREFACE[10:], H2_SETTINGS[:4], H2_SETTINGS[4:], headers[:9], headers[9:]]
    # A header block that END_HEADERS never ends is a prefix as well: alone, continued, and as
    # trailers on a tunnel already open.
    open_block = H2_PREFACE + H2_SETTINGS + h2_frame(1, 0, 1, block[:2])
    continued = open_block + h2_frame(9, 0, 1, block[2:4])
    trailers = H2_PREFACE + H2_SETTINGS + headers + h2_frame(1, 0, 1, hpack.Encoder().encode([("x-t", "v")])[:2])
    return [sending(service, p) for p in prefixes(pieces) + [open_block, continued, trailers]]


def websocket_stalled(service):
    """The upgrade's prefixes; then, past it, a closing handshake the client starts or a frame that
    breaks the protocol, each followed by silence: the tunnel's end waits for a client that never
    closes its side."""
    def after_upgrade(frame):
        def open_():
            sock = upgraded(service)
            sock.sendall(frame)
            return sock
        return open_
    # The 64-bit length form for a length that fits in 7 bits.
    overlong = bytes([0x82, 0x80 | 127]) + struct.pack(">Q", 1) + b"\x00\x00\x00\x00x"
    return [sending(service, p) for p in prefixes(WEBSOCKET_UPGRADE)] + \
        [after_upgrade(websocket_frame(8, b"\x03\xe8", fin=True)), after_upgrade(overlong)]


def http_connect(port):
    target = f"127.0.0.1:{port}".encode()
    return [b"CONNECT", b" ", target, b" HTTP/1.1", b"\r\n", b"Host: x", b"\r\n", b"\r"]


def admin_stalled(service):
    get = [b"GET /-/he", b"alth HTTP/1.1\r\n", b"Host: x\r\n", b"\r"]
    explain = [b"POST /-/route-explain HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n",
               b"Content-Length: 60\r\n\r\n", b'{"target":"a:1"']
    chunked = [b"POST /-/route-explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", b"5", b"\r\n",
               b'{"tar', b"\r\n", b"0\r\n"]
    # A whole request, answered, and then silence where the next one would begin.
    answered_one = b"".join(get) + b"\n"
    return [sending(service, p) for p in prefixes(get) + prefixes(explain)[1:] + prefixes(chunked)[1:]] + \
        [sending(service, answered_one)]


def reverse_doc(control, external, vexo=False):
    vexo_line = "vexo_compat = true\n" if vexo else ""
    return f"""version = 1
{TIMEOUTS}
[[reverse_servers]]
id = "edge"
control_bind = "127.0.0.1:{control}"
external_bind = "127.0.0.1:{external}"
auth_username = "user"
auth_password = "{PASSWORD}"
{vexo_line}
[routing]
default = "direct"
"""


def reverse_start(vexo):
    control, external = free_port(), free_port()
    service = Service(start(reverse_doc(control, external, vexo)), port=control, control=control, external=external)
    wait_listening(external)
    return service


CREDENTIALS = f"user:{PASSWORD}".encode()


def backward_served_round(service, count):
    """`count` channels with the right credentials, each then paired with an external client:
    every one of them must carry its client's bytes."""
    channels = [service.connect() for _ in range(count)]
    externals = []
    try:
        for channel in channels:
            channel.sendall(CREDENTIALS)
        for _ in channels:
            external = service.connect(service.external)
            external.sendall(b"x")
            externals.append(external)
        missing = 0
        for channel in channels:
            try:
                if channel.recv(1) != b"x":
                    missing += 1
            except OSError:
                missing += 1
        return missing
    finally:
        for sock in channels + externals:
            sock.close()


def rows(env):
    e = env
    return {
        "http": Row(lambda: on_listener(listener_doc(["http"], limit=8)),
                    stalled_at(lambda s: http_connect(e.echo)),
                    lambda s: answered(s.connect(), b"".join(http_connect(e.echo)) + b"\n", b"HTTP/1.1 200"), 8),
        "socks4": Row(lambda: on_listener(listener_doc(["socks4"], limit=7)),
                      stalled_at(lambda s: [b"\x04", b"\x01", struct.pack(">H", e.echo),
                                                    socket.inet_aton("127.0.0.1"), b"ali", b"ce", b"\x00"]),
                      lambda s: answered(s.connect(), b"\x04\x01" + struct.pack(">H", e.echo)
                                         + socket.inet_aton("127.0.0.1") + b"alice\x00", b"\x00\x5a"), 7),
        "socks4a": Row(lambda: on_listener(listener_doc(["socks4"], limit=6)),
                       stalled_at(lambda s: [b"\x04\x01", struct.pack(">H", e.echo), b"\x00\x00\x00\x01",
                                                     b"alice\x00", b"127.0", b".0.1\x00"]),
                       lambda s: answered(s.connect(), b"\x04\x01" + struct.pack(">H", e.echo)
                                          + b"\x00\x00\x00\x01alice\x00127.0.0.1\x00", b"\x00"), 6),
        "socks5": Row(lambda: on_listener(listener_doc(
                          ["socks5"], 'auth = { type = "password", username = "alice", password = "s3cret" }', limit=15)),
                      stalled_at(lambda s: [b"\x05", b"\x01", b"\x02", b"\x01", b"\x05", b"alice", b"\x06",
                                                    b"s3cret", *socks5_request(e.echo)]),
                      lambda s: answered(s.connect(), b"\x05\x01\x02", b"\x05\x02"), 15),
        "shadowsocks": Row(lambda: on_listener(listener_doc(
                               ["shadowsocks"], f'[listeners.shadowsocks]\nmethod = "{SS_METHOD}"\n'
                               f'password = "{PASSWORD}"', limit=6)),
                           stalled_at(lambda s: shadowsocks_first_chunk(e.echo)),
                           # The echo's answer comes back sealed: the salt of the server's stream.
                           lambda s: answered(s.connect(), b"".join(shadowsocks_first_chunk(e.echo, b"ping")), b""), 6),
        "ssr": Row(lambda: on_listener(listener_doc(
                       ["ssr"], '[listeners.ssr]\nplugins = ["http_simple", "tls1.2_ticket_auth"]\n'
                       f'auth_prefix = "{SSR_PREFIX.decode()}"', limit=9)),
                   stalled_at(lambda s: ssr_opening(e.echo)),
                   lambda s: answered(s.connect(), b"".join(ssr_opening(e.echo)[:3]), b"HTTP/1.1 200"), 9),
        "trojan": Row(lambda: on_listener(listener_doc(
                          ["trojan"], f'[listeners.tls]\ncert = "{e.cert}"\nkey = "{e.key}"\n\n'
                          f'[listeners.trojan]\npassword = "{PASSWORD}"\nfallback = "127.0.0.1:{e.blackhole}"',
                          limit=11)),
                      lambda s: trojan_stalled(s, e.echo), lambda s: trojan_served(s, e.echo), 11),
        "websocket": Row(lambda: on_listener(listener_doc(["websocket"], f'fixed_target = "127.0.0.1:{e.echo}"',
                                                          limit=10)),
                         websocket_stalled,
                         lambda s: answered(s.connect(), b"".join(WEBSOCKET_UPGRADE), b"HTTP/1.1 101"), 10),
        # One slot more than the rounds take: the tunnel of the trailers prefix holds one beside
        # its connection.
        "h2": Row(lambda: on_listener(listener_doc(["h2"], limit=11)),
                  lambda s: h2_stalled(s, e.echo),
                  lambda s: answered(s.connect(), H2_PREFACE + H2_SETTINGS, b""), 10),
        # A raw connection's only state is the connect to its fixed target, here one that never
        # answers: the connect deadline ends it.
        "raw": Row(lambda: on_listener(listener_doc(["raw"], f'fixed_target = "127.0.0.1:{e.blackhole}"', limit=4)),
                   lambda s: [sending(s, b""), sending(s, b"early bytes")] * 2,
                   lambda s: answered(s.connect(), b"", None), 4),
        "unix": Row(lambda: on_listener(listener_doc(["http", "socks5"], limit=5, unix=f"{e.tmp}/bounds.sock"),
                                        unix=f"{e.tmp}/bounds.sock"),
                    stalled_at(lambda s: [b"\x05\x01", b"\x00", *socks5_request(e.echo)[:2]]),
                    lambda s: answered(s.connect(), b"\x05\x01\x00", b"\x05\x00"), 5),
        "admin": Row(lambda: admin_service(),
                     admin_stalled,
                     lambda s: answered(s.connect(), b"GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 200"),
                     64),
        "reverse": Row(lambda: reverse_start(vexo=False),
                       stalled_at(lambda s: [b"user", b":", b"sec", b"ret"]),
                       lambda s: answered(s.connect(), CREDENTIALS + b"\n", b"\x01"), 256),
        "vexo backward": Row(lambda: reverse_start(vexo=True),
                             stalled_at(lambda s: [b"user:", b"sec", b"ret"]),
                             None, 256),
    }


ADMIN_DOC = f'version = 1\n{TIMEOUTS}\n[admin]\nbind = "127.0.0.1:0"\n'


def admin_service():
    handle = start(ADMIN_DOC)
    return Service(handle, port=address_port(handle.bound_addresses()["_admin"]))


def address_port(address):
    return int(address.rsplit(":", 1)[1])


# ---- the shared environment -------------------------------------------------------------------


@contextlib.contextmanager
def blackhole():
    """A port whose accept queue is full, so that a connect to it never completes."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    port = server.getsockname()[1]
    fillers = []
    for _ in range(2):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    try:
        yield port
    finally:
        for sock in fillers + [server]:
            sock.close()


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    # The reverse rows hold some 1,300 sockets at once, both ends of each in this process.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 4096:
        assert hard == resource.RLIM_INFINITY or hard >= 4096, f"the rows need 4096 descriptors; the limit is {hard}"
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))
    tmp = tmp_path_factory.mktemp("bounds")
    cert, key = self_signed_certificate(tmp)
    with LoopbackPeer() as echo, blackhole() as hole:
        yield Env(echo.port, hole, str(tmp), str(cert), str(key))


def wait_end(sock, until):
    """True once the peer ended the connection (end of stream or reset) before `until`."""
    try:
        while time.monotonic() < until:
            sock.settimeout(max(until - time.monotonic(), 0.01))
            if not sock.recv(65536):
                return True
    except TimeoutError:
        return False
    except OSError:
        return True
    return False


def first_bytes(sock, expected):
    """What the connection answered first: a non-empty read that starts with `expected`; with
    `expected` None, the end of the stream is the answer."""
    try:
        got = sock.recv(65536)
    except TimeoutError:
        return "no answer"
    except OSError as error:
        return f"ended with {error!r}" if expected is not None else None
    if expected is None:
        return None if not got else f"answered {got[:40]!r}"
    if not got:
        return "closed without an answer"
    return None if got.startswith(expected) else f"answered {got[:40]!r}"


def stall_round(openers, count):
    """`count` connections, each with one of the stalled prefixes (in turn): the ones that did not
    end within the bound, and the sockets, still open, so that only the service can have ended
    its side."""
    opened = []
    for i in range(count):
        opened.append((i % len(openers), openers[i % len(openers)](), time.monotonic()))
    late = sorted({index for index, sock, since in opened if not wait_end(sock, since + ENDS_WITHIN)})
    return late, [sock for _, sock, _ in opened]


def settle(active):
    """Waits until `active()` counts no connection."""
    deadline = time.monotonic() + ENDS_WITHIN
    while (count := active()) != 0:
        assert time.monotonic() < deadline, f"the service still counts {count} connections whose clients saw the end"
        time.sleep(0.01)


@pytest.mark.parametrize("name", ["http", "socks4", "socks4a", "socks5", "shadowsocks", "ssr", "trojan", "websocket",
                                  "h2", "raw", "unix", "admin", "reverse", "vexo backward"])
def test_a_stalled_opening_ends_at_its_deadline_and_gives_its_slot_back(env, name):
    row = rows(env)[name]
    service = row.start()
    with service.handle, contextlib.ExitStack() as stalled:
        openers = row.stalled(service)
        late, sockets = stall_round(openers, max(row.slots, len(openers)))
        for sock in sockets:
            stalled.enter_context(sock)
        assert not late, f"stalled prefixes {late} of {name} were still open after {ENDS_WITHIN}s"
        # The stalled clients keep their sockets: the slots come back only if the service let go.
        if service.control == 0:
            settle(lambda: service.handle.status()["active_connections"])
        if row.served is None:
            missing = backward_served_round(service, row.slots)
            assert missing == 0, f"{missing} of {row.slots} channels did not carry a client after the stalls"
            return
        served = []
        try:
            for _ in range(row.slots):
                served.append(row.served(service))
            refused = [why for sock, expected in served if (why := first_bytes(sock, expected))]
        finally:
            for sock, _ in served:
                sock.close()
        assert not refused, f"{len(refused)} of {row.slots} full openings after the stalls: {refused[:3]}"


# ---- floods --------------------------------------------------------------------------------


@contextlib.contextmanager
def peak_growth(resident_bytes):
    """The largest rise of a process's resident memory over its level at the start, sampled while
    the block runs: `growth[0]` afterwards."""
    base = resident_bytes()
    growth = [0]
    done = threading.Event()

    def sample():
        while not done.wait(0.005):
            growth[0] = max(growth[0], resident_bytes() - base)
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        yield growth
    finally:
        done.set()
        sampler.join()
        growth[0] = max(growth[0], resident_bytes() - base)


def flood(sock, chunk):
    """Sends `chunk` again and again until the service ends the connection or the bound passes:
    whether it ended, and how many bytes it took."""
    until = time.monotonic() + ENDS_WITHIN
    sent = 0
    try:
        while time.monotonic() < until:
            sock.settimeout(max(until - time.monotonic(), 0.01))
            sock.sendall(chunk)
            sent += len(chunk)
    except TimeoutError:
        return False, sent
    except OSError:
        return True, sent
    return False, sent


def repeated(piece):
    return piece * (FLOOD_CHUNK // len(piece))


def websocket_frame(opcode, payload, fin=False):
    """A client's frame, masked, its length in the shortest form."""
    mask = b"\x01\x02\x03\x04"
    size = len(payload)
    if size < 126:
        length = bytes([0x80 | size])
    elif size < 65536:
        length = bytes([0x80 | 126]) + struct.pack(">H", size)
    else:
        length = bytes([0x80 | 127]) + struct.pack(">Q", size)
    head = bytes([(0x80 if fin else 0) | opcode]) + length
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def upgraded(service):
    """A WebSocket tunnel past its upgrade."""
    sock = service.connect()
    sock.sendall(b"".join(WEBSOCKET_UPGRADE))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        assert chunk, f"no answer to the upgrade: {head!r}"
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


def mid_message(service):
    """A WebSocket tunnel past its upgrade, in the middle of a message."""
    sock = upgraded(service)
    sock.sendall(websocket_frame(2, b"first"))
    return sock


# A literal header field without indexing, "x-a: b", again and again in one header block.
HPACK_LITERAL = b"\x00\x03x-a\x01b"


def floods(env, sink):
    """Each row: the service's document, where its clients connect ("main", "_admin", a Unix
    socket path or a port), the opening up to the endless field, and a piece of that field."""
    e = env
    http = listener_doc(["http"])
    websocket = listener_doc(["websocket"], f'fixed_target = "127.0.0.1:{sink}"')
    h2 = listener_doc(["h2"])
    socks4 = listener_doc(["socks4"])
    forward = f"POST http://127.0.0.1:{sink}/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n".encode()
    explain = b"POST /-/route-explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    h2_open = H2_PREFACE + H2_SETTINGS + h2_frame(1, 0, 1, h2_connect_block(sink))
    control = free_port()
    unix = f"{e.tmp}/flood.sock"
    return {
        "http request line": (http, "main", b"CONNECT ", repeated(b"a")),
        "http header line": (http, "main", b"CONNECT 127.0.0.1:1 HTTP/1.1\r\nX-Long: ", repeated(b"a")),
        "http header lines": (http, "main", b"CONNECT 127.0.0.1:1 HTTP/1.1\r\n", repeated(b"X-A: b\r\n")),
        "http chunk line": (http, "main", forward + b"1;", repeated(b"a")),
        "http chunk size": (http, "main", forward + b"1", repeated(b"0")),
        "http trailers": (http, "main", forward + b"0\r\n", repeated(b"X-T: v\r\n")),
        "socks4 user id": (socks4, "main", b"\x04\x01" + struct.pack(">H", e.echo) + socket.inet_aton("127.0.0.1"),
                           repeated(b"a")),
        "socks4a host": (socks4, "main", b"\x04\x01" + struct.pack(">H", e.echo) + b"\x00\x00\x00\x01u\x00",
                         repeated(b"a")),
        "websocket header line": (websocket, "main", b"GET / HTTP/1.1\r\nX-Long: ", repeated(b"a")),
        "websocket header lines": (websocket, "main", b"GET / HTTP/1.1\r\n", repeated(b"X-A: b\r\n")),
        "websocket message": (websocket, "main", mid_message, websocket_frame(0, bytes(FLOOD_CHUNK))),
        "h2 header block": (h2, "main", h2_open, h2_frame(9, 0, 1, repeated(HPACK_LITERAL)[:16384])),
        "h2 unread answers": (h2, "main", H2_PREFACE + H2_SETTINGS, h2_frame(6, 0, 0, bytes(8)) * 1024),
        "ssr plugin head": (listener_doc(["ssr"], '[listeners.ssr]\nplugins = ["http_simple"]'), "main",
                            b"GET / HTTP/1.1\r\n", repeated(b"X-A: b\r\n")),
        "unix header lines": (listener_doc(["http"], unix=unix), unix, b"CONNECT 127.0.0.1:1 HTTP/1.1\r\n",
                              repeated(b"X-A: b\r\n")),
        "admin request line": (ADMIN_DOC, "_admin", b"GET /", repeated(b"a")),
        "admin header lines": (ADMIN_DOC, "_admin", b"GET / HTTP/1.1\r\n", repeated(b"X-A: b\r\n")),
        "admin chunk line": (ADMIN_DOC, "_admin", explain + b"1;", repeated(b"a")),
        "admin trailers": (ADMIN_DOC, "_admin", explain + b"0\r\n", repeated(b"X-T: v\r\n")),
        "admin unread answers": (ADMIN_DOC, "_admin", b"", repeated(b"GET /-/status HTTP/1.1\r\nHost: x\r\n\r\n")),
        "reverse credential line": (reverse_doc(control, free_port()), control, b"user:", repeated(b"a")),
    }


def discard(conn):
    while conn.recv(65536):
        pass


def client_side(hosted, where):
    if isinstance(where, int):
        return Service(None, port=where)
    if where.startswith("/"):
        return Service(None, unix=where)
    return Service(None, port=address_port(hosted.addresses[where]))


FLOOD_NAMES = ["http request line", "http header line", "http header lines", "http chunk line", "http chunk size",
               "http trailers", "socks4 user id", "socks4a host", "websocket header line", "websocket header lines",
               "websocket message", "h2 header block", "h2 unread answers", "ssr plugin head", "unix header lines",
               "admin request line", "admin header lines", "admin chunk line", "admin trailers",
               "admin unread answers", "reverse credential line"]


@pytest.mark.parametrize("name", FLOOD_NAMES)
def test_an_endless_field_is_refused_at_a_bound(env, name):
    with LoopbackPeer(discard) as sink:
        doc, where, opening, chunk = floods(env, sink.port)[name]
        with HostedService(doc) as hosted:
            service = client_side(hosted, where)
            if isinstance(where, int):
                wait_listening(where)
            with peak_growth(hosted.resident_bytes) as growth:
                sock = opening(service) if callable(opening) else sending(service, opening)()
                with sock:
                    ended, taken = flood(sock, chunk)
    assert ended, f"{name}: still taking bytes after {taken >> 20} MiB and {ENDS_WITHIN}s"
    assert growth[0] < MEMORY_BOUND, f"{name}: the memory grew by {growth[0] >> 20} MiB for {taken >> 20} MiB sent"


# ---- UDP state -----------------------------------------------------------------------------

# The associations of a listener, or the flows of the standalone Shadowsocks server, and the
# targets one association or client may have flows to.
UDP_LIMIT, UDP_TARGETS = 16, 4
# Sockets the service may open beside the state a row floods.
SOCKET_SLACK = 4


def sockets(pid):
    """The sockets a process holds: what UDP state costs, apart from the runtime's own files."""
    held = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            held += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
    return held


def socks5_udp_doc():
    return listener_doc(["socks5"], f'[listeners.udp]\nmode = "socks5"\nmax_associations = {UDP_LIMIT}\n'
                        f'max_targets_per_association = {UDP_TARGETS}')


def shadowsocks_udp_doc(port):
    return listener_doc(["shadowsocks"], f'[listeners.shadowsocks]\nmethod = "{SS_METHOD}"\npassword = "{PASSWORD}"\n'
                        f'[listeners.udp]\nmode = "shadowsocks_udp"\nbind = "127.0.0.1:{port}"\n'
                        f'max_associations_global = {UDP_LIMIT}\nmax_targets_per_association = {UDP_TARGETS}\n'
                        'idle_timeout = "1s"\ntarget_idle_timeout = "1s"')


def shadowsocks_datagram(port, payload=b"x"):
    """A datagram to 127.0.0.1:`port` in the standalone server's form: one chunk of a stream."""
    return b"".join(shadowsocks_first_chunk(port, payload))


def until(predicate, what):
    deadline = time.monotonic() + ENDS_WITHIN
    while not (result := predicate()):
        assert time.monotonic() < deadline, what
    return result


class Socks5Associations:
    """Associations asked for on control connections of their own, each sending to every target;
    the ones the service refused are counted."""
    state_each = 2 + UDP_TARGETS  # the control connection, the association's socket, its flows
    full = UDP_LIMIT * state_each

    def __init__(self, hosted, udp_port):
        self.proxy = ("127.0.0.1", address_port(hosted.addresses["main"]))
        self.held, self.refused = [], 0

    def associate(self):
        try:
            return Socks5UdpClient(self.proxy)
        except (Socks5UdpRefused, AssertionError, OSError):
            return None

    def flood(self, targets):
        for _ in range(4 * UDP_LIMIT):
            client = self.associate()
            if client is None:
                self.refused += 1
                continue
            self.held.append(client)
        for client in self.held:
            for target in targets:
                client.sendto(b"x", target)

    def close(self):
        for client in self.held:
            client.__exit__()

    def served_afresh(self, echo):
        client = until(self.associate, "no association was granted once the others had closed")
        with client:
            client.sendto(b"again", echo.address)
            return client.recvfrom() == (b"again", echo.address)


class ShadowsocksFlows:
    """Clients of the standalone server from source ports of their own, each sending to every
    target."""
    full = UDP_LIMIT

    def __init__(self, hosted, udp_port):
        self.server = ("127.0.0.1", udp_port)
        self.held, self.refused = [], 0

    def flood(self, targets):
        for _ in range(4 * UDP_LIMIT):
            client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            client.bind(("127.0.0.1", 0))
            self.held.append(client)
            for target in targets:
                client.sendto(shadowsocks_datagram(target[1]), self.server)

    def close(self):
        for client in self.held:
            client.close()

    def served_afresh(self, echo):
        """Once the flooding clients have gone idle, a new one is answered."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.bind(("127.0.0.1", 0))
            client.settimeout(0.1)

            def answered():
                client.sendto(shadowsocks_datagram(echo.address[1], b"again"), self.server)
                try:
                    return client.recv(65535)
                except TimeoutError:
                    return None
            return bool(until(answered, "no flow was opened for a new client once the others were idle"))


UDP_ROWS = {"socks5 associations": Socks5Associations, "shadowsocks udp flows": ShadowsocksFlows}


@pytest.mark.parametrize("name", list(UDP_ROWS))
def test_udp_state_stays_within_its_bound(name):
    """Many associations, or many clients of the standalone server, each with flows to many
    targets: the service holds no more than its limits allow, in sockets and in memory, and
    serves again once the flood has gone."""
    row = UDP_ROWS[name]
    udp_port = free_port()
    doc = socks5_udp_doc() if row is Socks5Associations else shadowsocks_udp_doc(udp_port)
    # Targets that take datagrams and never answer, so that every flow stays open.
    targets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4 * UDP_TARGETS)]
    with contextlib.ExitStack() as stack, UdpEcho() as echo, HostedService(doc) as hosted:
        for target in targets:
            stack.enter_context(target)
            target.bind(("127.0.0.1", 0))
        base = sockets(hosted.pid)
        flooder = row(hosted, udp_port)
        try:
            with peak_growth(lambda: sockets(hosted.pid)) as opened, peak_growth(hosted.resident_bytes) as grown:
                flooder.flood([t.getsockname() for t in targets])
                until(lambda: sockets(hosted.pid) - base >= row.full,
                      f"{name}: the flood never filled the service's {row.full} places")
            if row is Socks5Associations:
                assert len(flooder.held) == UDP_LIMIT, f"{len(flooder.held)} associations granted"
        finally:
            flooder.close()
        assert opened[0] <= row.full + SOCKET_SLACK, \
            f"{name}: {opened[0]} sockets opened, beyond the {row.full} the limits allow"
        assert grown[0] < MEMORY_BOUND, f"{name}: the memory grew by {grown[0] >> 20} MiB"
        assert flooder.served_afresh(echo), f"{name}: not served after the flood"
