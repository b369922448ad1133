"""The admin server end to end: curl drives every endpoint of a running service."""

import json
import socket
import subprocess
import threading
import time

import pytest

import _oxbrow
from helpers import bound_port
from oxbrow_support import HostedService, LoopbackPeer, peer_env, require

ADMIN = """version = 1

[[listeners]]
name = "main"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]

[[rules]]
id = "blocked"
host_suffix = "blocked.test"
reject = "blocked"

[admin]
bind = "127.0.0.1:0"
{auth}
[admin.pac]
proxy = "127.0.0.1:3128"
direct_hosts = ["intranet", "corp"]

[[admin.static_content]]
path = "/hello"
content_type = "text/html"
body = "<b>hi</b>"
"""


def service(auth="", extra=""):
    return _oxbrow.PyOxbrowService.from_toml(ADMIN.format(auth=auth) + extra).start()


def admin_endpoint(handle):
    host, _, port = handle.bound_addresses()["_admin"].rpartition(":")
    return host, int(port)


def resident_mib():
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith("VmRSS:"))
    return int(line.split()[1]) / 1024


HEALTH = b"GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n"


def curl(address, path, *args):
    """Status line, headers (lower-case names) and body of one request."""
    result = subprocess.run(
        [require("curl"), "-sS", "-i", "-m", "10", *args, f"http://{address}{path}"],
        capture_output=True, env=peer_env(), check=True)
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.lower(): v for k, _, v in (line.partition(": ") for line in lines[1:])}
    return int(lines[0].split()[1]), headers, body.decode()


def test_every_endpoint_answers_through_curl(tmp_path):
    with service() as handle:
        admin = handle.bound_addresses()["_admin"]
        assert curl(admin, "/-/health")[::2] == (200, "ok")
        assert curl(admin, "/-/ready")[::2] == (200, "ready")

        status, headers, body = curl(admin, "/-/status?verbose=1")
        assert status == 200 and headers["content-type"] == "application/json"
        assert '"version":"1.0.6"' in body and " " not in body
        listener = json.loads(body)["listeners"][0]
        assert listener == {"bind": "127.0.0.1:0", "mode": "standard", "name": "main",
                            "protocols": ["http", "socks5"], "udp_enabled": False}

        summary = json.loads(curl(admin, "/-/config")[2])
        assert summary["has_pac"] is True and summary["rule_count"] == 1 and summary["static_routes_count"] == 1
        assert json.loads(curl(admin, "/-/routes")[2])["rules"] == [{"action": "Reject(Blocked)", "id": "blocked"}]
        assert curl(admin, "/-/upstreams")[::2] == (200, "[]")
        assert json.loads(curl(admin, "/-/udp")[2])["listeners"] == [
            {"active_associations": 0, "name": "main", "udp_enabled": False}]
        assert curl(admin, "/-/reverse")[2] == '{"servers":[],"totals":{"server_count":0}}'

        status, headers, body = curl(admin, "/metrics")
        assert status == 200 and headers["content-type"] == "text/plain; version=0.0.4"
        assert body.startswith("# HELP oxbrow_") and body.endswith("# EOF\n")

        status, headers, body = curl(admin, "/pac")
        assert status == 200 and headers["content-type"] == "application/x-ns-proxy-autoconfig"
        assert '  var directHosts = ["corp", "intranet"];\n' in body
        assert body.endswith('  return "PROXY 127.0.0.1:3128; DIRECT";\n}\n')

        assert curl(admin, "/hello")[::2] == (200, "<b>hi</b>")
        assert curl(admin, "/nope")[::2] == (404, "not found")
        status, headers, body = curl(admin, "/-/health", "-I")
        assert status == 200 and headers["content-length"] == "2" and body == ""


def test_route_explanation_through_curl(tmp_path):
    with service() as handle:
        admin = handle.bound_addresses()["_admin"]

        def explain(body):
            path = tmp_path / "body.json"
            path.write_bytes(body)
            return curl(admin, "/-/route-explain", "-H", "content-type: application/json",
                        "--data-binary", f"@{path}")

        status, _, body = explain(b'{"target":"a.blocked.test:443","listener":"main","protocol":"socks5"}')
        answer = json.loads(body)
        assert status == 200 and list(answer)[:2] == ["target", "listener"]
        assert answer["matched_rule"] == "blocked" and answer["action"] == "reject(target address blocked)"
        assert explain(b'{"listener":"main"}')[::2] == (400, '{"error":"missing \'target\' field"}')

        request = b'{"target":"a:1","listener":"main","protocol":"http"}'
        assert explain(request.ljust(16384))[0] == 200
        assert explain(request.ljust(16385))[::2] == (413, '{"error":"request body too large"}')
        assert curl(admin, "/-/route-explain")[::2] == (405, "method not allowed")


def test_failures_lock_an_address_out_until_then_a_reload_rotates_the_token():
    auth = '[admin.auth]\nbearer_token = "first-token"\n'
    with service(auth) as handle:
        admin = handle.bound_addresses()["_admin"]
        token = ("-H", "authorization: Bearer first-token")
        assert curl(admin, "/-/health", *token)[::2] == (200, "ok")
        for _ in range(5):
            status, headers, _ = curl(admin, "/-/health", "-H", "authorization: Bearer guess")
            assert status == 401 and headers["www-authenticate"] == "Bearer, Basic"
        status, headers, body = curl(admin, "/metrics")
        assert (status, body) == (429, "too many authentication failures")
        assert 1 <= int(headers["retry-after"]) <= 31
        assert curl(admin, "/-/health", *token)[0] == 429, "a correct token is not judged while locked out"

    with service(auth) as handle:
        admin = handle.bound_addresses()["_admin"]
        handle.reload_toml(ADMIN.format(auth='[admin.auth]\nbearer_token = "second-token"\n'))
        assert curl(admin, "/-/health", "-H", "authorization: Bearer first-token")[0] == 401
        assert curl(admin, "/-/health", "-H", "authorization: Bearer second-token")[::2] == (200, "ok")


def test_an_admin_port_in_use_fails_the_start():
    with service() as handle:
        taken = handle.bound_addresses()["_admin"]
        doc = ADMIN.format(auth="").replace('bind = "127.0.0.1:0"\n\n[admin.pac]', f'bind = "{taken}"\n\n[admin.pac]')
        with pytest.raises(_oxbrow.StartupError, match=f"admin bind error on {taken}: bind error: "):
            _oxbrow.PyOxbrowService.from_toml(doc).start()


def test_readiness_follows_the_service_into_its_drain():
    with LoopbackPeer() as peer:
        handle = service()
        admin = handle.bound_addresses()["_admin"]
        assert curl(admin, "/-/ready")[::2] == (200, "ready")
        tunnel = socket.create_connection(("127.0.0.1", bound_port(handle)))
        tunnel.sendall(f"CONNECT 127.0.0.1:{peer.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert tunnel.recv(4096).startswith(b"HTTP/1.1 200")
        stopping = threading.Thread(target=handle.shutdown)
        stopping.start()
        try:
            deadline = time.monotonic() + 10
            answer = None
            while time.monotonic() < deadline and answer != (503, "not ready"):
                answer = curl(admin, "/-/ready")[::2]
            assert answer == (503, "not ready"), "the admin server answers through the drain"
        finally:
            tunnel.close()
            stopping.join(timeout=30)
        assert not stopping.is_alive()


def flood(conn, start, piece, total):
    """Sends `start`, then `piece` again and again up to `total` bytes or until the server ends
    the connection; returns the bytes sent."""
    sent = 0
    try:
        conn.sendall(start)
        while sent < total:
            conn.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    return sent


def first_bytes(conn):
    try:
        return conn.recv(4096)
    except OSError:
        return b""


def close(conn):
    """Closes a socket another thread may be sending on: the shutdown ends that send."""
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()


def test_framing_that_never_ends_is_refused_and_memory_stays_flat():
    """A chunk line or trailers that never end are answered 400 after a bounded amount, and four
    clients sending 64 MiB of them each leave the service's memory flat."""
    head = b"POST /-/route-explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    cases = {
        "a chunk extension": (head + b"1;", b"e" * 65536),
        "trailers": (head + b"0\r\n", b"X-T: y\r\n" * 8192),
    }
    total = 64 << 20
    with service() as handle:
        endpoint = admin_endpoint(handle)
        for name, (start, piece) in cases.items():
            before = resident_mib()
            clients = [socket.create_connection(endpoint, timeout=20) for _ in range(4)]
            sent = [0] * len(clients)

            def send(i):
                sent[i] = flood(clients[i], start, piece, total)

            senders = [threading.Thread(target=send, args=(i,)) for i in range(len(clients))]
            for sender in senders:
                sender.start()
            peak = before
            while any(sender.is_alive() for sender in senders):
                peak = max(peak, resident_mib())
                time.sleep(0.01)
            answers = [first_bytes(conn) for conn in clients]
            for conn in clients:
                close(conn)
            grown = peak - before
            assert all(answer.startswith(b"HTTP/1.1 400 ") for answer in answers), (name, answers)
            assert max(sent) < 16 << 20, (name, sent)
            assert grown < 32, (name, grown)


def reluctant_reader(endpoint):
    """A client with a small receive window and small segments, so that the server's send buffer
    stays small: the answers it does not read back up in the server after a few, whatever the
    machine's buffer sizes."""
    conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    conn.connect(endpoint)
    return conn


def test_clients_that_never_take_their_answers_give_their_slots_back():
    """64 clients pipeline 20,000 requests each and never read: once their answers have backed up
    for the handshake time their connections end, and a new client is answered within twice it.
    The metrics page is asked for, whose answers back up after a few; the server's time then is
    the wait and not the serving of thousands of small answers."""
    handshake = 1.0
    metrics = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
    with service(extra=f'\n[timeouts]\nhandshake = "{handshake:.0f}s"\n') as handle:
        endpoint = admin_endpoint(handle)
        clients = [reluctant_reader(endpoint) for _ in range(64)]
        senders = [threading.Thread(target=flood, args=(conn, metrics * 20000, b"", 0)) for conn in clients]
        for sender in senders:
            sender.start()
        started = time.monotonic()
        answer = b""
        try:
            while not answer.startswith(b"HTTP/1.1 200 ") and time.monotonic() - started < 2 * handshake:
                # A client over the limit is closed at once; the next one tries a moment later.
                time.sleep(0.05)
                with socket.create_connection(endpoint, timeout=2 * handshake) as conn:
                    conn.sendall(HEALTH)
                    answer = first_bytes(conn)
            waited = time.monotonic() - started
        finally:
            for conn in clients:
                close(conn)
            for sender in senders:
                sender.join()
        assert answer.startswith(b"HTTP/1.1 200 "), f"no answer within {waited:.1f} s"


def read_slowly(conn, rate, stop_after=None):
    """Reads an answer at about `rate` bytes a second until the server ends the connection, or
    after `stop_after` bytes stops reading for four seconds and then reads the rest. Returns the
    bytes after the head, how many they were, and how the connection ended: "end" or "reset"."""
    started = time.monotonic()
    received = b""
    got = 0
    stopped = False
    buffer = bytearray(65536)
    try:
        while True:
            n = conn.recv_into(buffer)
            if n == 0:
                return received, got, "end"
            if len(received) < 4096:
                received += buffer[:n]
            got += n
            if stop_after is not None and got >= stop_after and not stopped:
                stopped = True
                time.sleep(4)
                continue
            ahead = got / rate - (time.monotonic() - started)
            if ahead > 0 and not stopped:
                time.sleep(ahead)
    except ConnectionResetError:
        return received, got, "reset"


def test_slow_readers_of_a_large_static_body_get_it_whole_from_one_copy():
    """64 clients read an 8 MB static body at about 1 MB/s, with a handshake time of 3 s: each that
    goes on reading gets the body whole and a clean end, and the service holds the body once for
    them all; the one that stops reading for longer than the handshake time is cut by a reset."""
    body_size = 8 << 20
    rate = 1 << 20
    doc = ADMIN.format(auth="") + (f'\n[timeouts]\nhandshake = "3s"\n\n'
                                   f'[[admin.static_content]]\npath = "/big"\nbody = "{"x" * body_size}"\n')
    request = b"GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    with HostedService(doc) as hosted:
        host, _, port = hosted.addresses["_admin"].rpartition(":")
        clients = []
        for _ in range(64):
            conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # A small window, so that the service holds most of each answer while it is read.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            conn.settimeout(20)
            conn.connect((host, int(port)))
            clients.append(conn)
        results = [None] * len(clients)

        def read(i):
            clients[i].sendall(request)
            results[i] = read_slowly(clients[i], rate, stop_after=(1 << 20) if i == 0 else None)

        readers = [threading.Thread(target=read, args=(i,)) for i in range(len(clients))]
        before = hosted.resident_bytes()
        peak = before
        for reader in readers:
            reader.start()
        while any(reader.is_alive() for reader in readers):
            peak = max(peak, hosted.resident_bytes())
            time.sleep(0.05)
        for conn in clients:
            conn.close()
    for i, (received, got, ending) in enumerate(results):
        head, _, start = received.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n") and f"Content-Length: {body_size}".encode() in head, i
        assert start == b"x" * len(start), i
        if i == 0:
            assert (ending, got < body_size) == ("reset", True), (got, ending)
        else:
            assert (ending, got) == ("end", len(head) + 4 + body_size), (i, got, ending)
    grown = (peak - before) >> 20
    assert grown < 64, f"the service's resident memory grew by {grown} MiB"


def test_a_slow_reader_with_the_systems_own_buffers_gets_its_answer_whole():
    """A client that reads a 4 MB body at 256 kB/s, with the buffers the system gives its sockets,
    gets it whole although that takes far longer than the handshake time: the server sees each
    part the client takes, not only a third of its send buffer gone at once."""
    body_size = 4 << 20
    extra = f'\n[timeouts]\nhandshake = "3s"\n\n[[admin.static_content]]\npath = "/big"\nbody = "{"x" * body_size}"\n'
    with service(extra=extra) as handle:
        with socket.create_connection(admin_endpoint(handle), timeout=20) as conn:
            conn.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            received, got, ending = read_slowly(conn, 256 << 10)
    head, _, _ = received.partition(b"\r\n\r\n")
    assert (ending, got) == ("end", len(head) + 4 + body_size)


def read_until_closed(conn):
    """Everything the server sends until it closes the connection."""
    out = b""
    while chunk := conn.recv(65536):
        out += chunk
    return out


def test_a_request_whose_transfer_coding_is_not_chunked_at_its_end_smuggles_nothing():
    """A request whose Transfer-Encoding does not end in a single chunked, or that also has a
    Content-Length, or in HTTP/1.0, is refused and its connection closed: the request its bytes
    carry behind it, with the right token, is never answered, however the bytes are split."""
    auth = '[admin.auth]\nbearer_token = "tok"\n'
    smuggled = b"GET /-/ready HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n"
    cases = {
        "gzip": (b"1.1", b"Transfer-Encoding: gzip\r\n", b"", b"400"),
        "identity": (b"1.1", b"Transfer-Encoding: identity\r\n", b"", b"400"),
        "chunked, gzip": (b"1.1", b"Transfer-Encoding: chunked, gzip\r\n", b"", b"400"),
        "chunked, chunked": (b"1.1", b"Transfer-Encoding: chunked, chunked\r\n", b"", b"400"),
        "gzip then a length": (b"1.1", b"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", b"", b"400"),
        "a length then gzip": (b"1.1", b"Content-Length: 0\r\nTransfer-Encoding: gzip\r\n", b"", b"400"),
        "chunked then a length": (b"1.1", b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n", b"400"),
        "chunked in HTTP/1.0": (b"1.0", b"Transfer-Encoding: chunked\r\n", b"0\r\n\r\n", b"400"),
        "gzip, chunked": (b"1.1", b"Transfer-Encoding: gzip, chunked\r\n", b"0\r\n\r\n", b"501"),
    }
    with service(auth) as handle:
        endpoint = admin_endpoint(handle)
        for name, (version, fields, body, status) in cases.items():
            request = (b"GET /-/health HTTP/" + version + b"\r\nHost: x\r\nAuthorization: Bearer tok\r\n" + fields +
                       b"\r\n" + body + smuggled)
            for split in (len(request), request.index(b"\r\n\r\n") + 2, request.index(b"\r\n\r\n") + 4):
                with socket.create_connection(endpoint, timeout=10) as conn:
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    conn.sendall(request[:split])
                    conn.sendall(request[split:])
                    answer = read_until_closed(conn)
                assert answer.startswith(b"HTTP/1.1 " + status + b" "), (name, split, answer)
                assert answer.count(b"HTTP/1.") == 1 and b"ready" not in answer, (name, split, answer)
        with socket.create_connection(endpoint, timeout=10) as conn:
            conn.sendall(b"GET /-/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled)
            assert conn.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
