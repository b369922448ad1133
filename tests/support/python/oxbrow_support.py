"""What the Python suites share: the engine module from the build tree, peer programs found in the
system's directories, child processes in process groups of their own that are stopped with all
they forked, peers on ports they bound themselves, and loopback HTTP origins.

A missing module or peer program is a failure with its reason, never a skip.
"""

import base64
import contextlib
import hashlib
import http.server
import importlib
import os
import random
import select
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
DEFAULT_BUILD = REPO / "build" / "test" / "python"
SYSTEM_DIRS = ("/usr/bin", "/usr/sbin", "/bin", "/sbin")

# A peer must not send its traffic through a proxy of the test's environment, and the sanitizer
# runtime preloaded into the interpreter that hosts the engine is not for programs that are not ours.
_NOT_FOR_PEERS = {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "http_proxy", "https_proxy",
                  "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}


def import_engine():
    """Imports `_oxbrow` from the build tree (OXBROW_PYTHON_BUILD, else build/test/python)."""
    build = Path(os.environ.get("OXBROW_PYTHON_BUILD", DEFAULT_BUILD)).resolve()
    if str(build) not in sys.path:
        sys.path.insert(0, str(build))
    try:
        return importlib.import_module("_oxbrow")
    except ImportError as error:
        raise ImportError(f"the _oxbrow module cannot be imported from {build} ({error}); "
                          "`make build-test` builds it") from error


def peer_env(**changes):
    """The test's environment for a child, without the variables above, with `changes` applied."""
    env = {k: v for k, v in os.environ.items() if k not in _NOT_FOR_PEERS}
    env.update(changes)
    return env


def find_program(name):
    for directory in SYSTEM_DIRS:
        path = os.path.join(directory, name)
        if os.access(path, os.X_OK):
            return path
    return None


def require(name):
    """The path of a Debian peer program; a failure of the test when it is not installed."""
    path = find_program(name)
    if path is None:
        raise AssertionError(f"test peer '{name}' is not installed (scripts/deps.sh installs it)")
    return path


class Child:
    """A program started from an argv (no shell) in a session of its own; standard output is read
    line by line, standard error is kept; the whole group is stopped by `stop` or on leaving."""

    def __init__(self, argv, env=None, stdin=None):
        argv = [str(a) for a in argv]
        argv[0] = argv[0] if "/" in argv[0] else require(argv[0])
        self.name = os.path.basename(argv[0])
        self.popen = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=peer_env() if env is None else env, start_new_session=True)
        self.port = None
        self._err = b""
        self._out = b""
        self._out_ended = False
        self._changed = threading.Condition()
        # Both outputs are drained as they come, so that a chatty child never blocks on a full pipe.
        self._readers = [threading.Thread(target=self._drain, args=(self.popen.stdout, "_out"), daemon=True),
                         threading.Thread(target=self._drain, args=(self.popen.stderr, "_err"), daemon=True)]
        for reader in self._readers:
            reader.start()
        if stdin is not None:
            self.popen.stdin.write(stdin)
            self.popen.stdin.close()

    def _drain(self, pipe, field):
        for chunk in iter(lambda: os.read(pipe.fileno(), 4096), b""):
            with self._changed:
                setattr(self, field, getattr(self, field) + chunk)
                self._changed.notify_all()
        with self._changed:
            if field == "_out":
                self._out_ended = True
            self._changed.notify_all()

    @property
    def pid(self):
        return self.popen.pid

    @property
    def errors(self):
        return self._err.decode(errors="replace")

    def running(self):
        return not self._exited_within(0)

    def _exited_within(self, timeout):
        """Waits up to `timeout` seconds for the child to exit, without reaping it."""
        if self.popen.returncode is not None:
            return True
        fd = os.pidfd_open(self.pid)
        try:
            return bool(select.select([fd], [], [], timeout)[0])
        finally:
            os.close(fd)

    def read_line(self, timeout=10.0):
        """The next line of standard output, or None at its end or after `timeout` seconds."""
        with self._changed:
            self._changed.wait_for(lambda: b"\n" in self._out or self._out_ended, timeout)
            if b"\n" not in self._out and not (self._out_ended and self._out):
                return None
            line, _, self._out = self._out.partition(b"\n")
            return line.decode(errors="replace")

    def stop(self, grace=3.0):
        """SIGTERM to the group, SIGKILL after `grace` seconds; the exit status."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if self._exited_within(0):
                break
            os.killpg(self.pid, sig)
            if self._exited_within(grace):
                break
        if self.popen.returncode is None:
            # What the child forked goes with it; the unreaped child keeps the group's id ours.
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        code = self.popen.wait()
        for reader in self._readers:
            reader.join(timeout=grace)
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


_HOSTED_SERVICE = """
import json, sys, threading
import _oxbrow
with _oxbrow.PyOxbrowService.from_toml(sys.stdin.read()).start() as handle:
    print(json.dumps(handle.bound_addresses()), flush=True)
    threading.Event().wait()
"""


class HostedService(Child):
    """A service started from a TOML document in an interpreter of its own, so that the memory of
    that process is the service's alone; `addresses` are its bound addresses. The document goes on
    standard input, which takes one of any size (an argument takes 128 KiB at most). The
    sanitizer's quarantine of freed memory is kept small there, so that the resident size follows
    what the service holds instead of what it freed lately."""

    def __init__(self, doc):
        env = dict(os.environ, PYTHONPATH=str(Path(import_engine().__file__).parent))
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4",
                                                      "thread_local_quarantine_size_kb=64"]))
        super().__init__([sys.executable, "-c", _HOSTED_SERVICE], env=env, stdin=doc.encode())
        line = self.read_line(timeout=60)
        if line is None:
            self.stop()
            raise AssertionError(f"the hosted service did not start: {self.errors}")
        import json
        self.addresses = json.loads(line)

    def resident_bytes(self):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError(f"no VmRSS for process {self.pid}")


def listening_ports(group):
    """The TCP ports (IPv4 and IPv6) on which the process group `group` has a listening socket."""
    inodes = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            if int(stat[stat.rindex(")") + 2:].split()[2]) != group:
                continue
            for fd in os.listdir(f"/proc/{entry}/fd"):
                target = os.readlink(f"/proc/{entry}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except (OSError, ValueError):
            continue
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return sorted(ports)


def _await_listening(child, port=None, timeout=10.0):
    """True once `child` listens (on `port`, or on any port), False when it exits first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ports = listening_ports(child.pid)
        if ports and (port is None or port in ports):
            child.port = ports[0] if port is None else port
            return True
        if not child.running():
            return False
        time.sleep(0.01)
    child.stop()
    raise AssertionError(f"{child.name} did not listen within {timeout:.0f} s:\n{child.errors[-2000:]}")


def start_on_port_zero(argv, env=None):
    """A peer told to bind port 0; its `port` is the one its own socket listens on."""
    child = Child(argv, env=env)
    if not _await_listening(child):
        code = child.stop()
        raise AssertionError(f"{child.name} exited with status {code} before listening:\n{child.errors[-2000:]}")
    return child


def _candidate_port():
    """Below the range the kernel hands out for port 0, so that retried peers only meet each other."""
    low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    return random.randrange(max(1024, low - 10240), low)


def free_port(run=1, attempts=200):
    """A loopback port, free for TCP and for UDP with the `run - 1` ports after it, for a service
    the engine binds itself (some bind both protocols on one number). Taken below the range the
    kernel hands out for port 0 and for outgoing connections, so that no client socket of a
    concurrent test, nor a socket of a finished one lingering in TIME_WAIT, can hold it by the
    time the engine binds."""
    for _ in range(attempts):
        base = _candidate_port()
        probes = []
        try:
            for port in range(base, base + run):
                for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    probe = socket.socket(socket.AF_INET, kind)
                    probes.append(probe)
                    probe.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for probe in probes:
                probe.close()
    raise AssertionError(f"no run of {run} free loopback ports found")


def start_with_retry(argv_for, env=None, attempts=20):
    """A peer that cannot bind port 0: `argv_for(port)` starts it on a candidate port, and another
    is tried while it exits without listening (the port was taken)."""
    for _ in range(attempts):
        port = _candidate_port()
        child = Child(argv_for(port), env=env)
        if _await_listening(child, port):
            return child
        code = child.stop()
        last = f"{child.name} exited with status {code}:\n{child.errors[-2000:]}"
    raise AssertionError(f"no free port after {attempts} attempts; last: {last}")


def microsocks():
    """microsocks on 127.0.0.1, without authentication."""
    return start_on_port_zero([require("microsocks"), "-i", "127.0.0.1", "-p", "0"])


def tinyproxy(directory):
    """tinyproxy on 127.0.0.1, allowing CONNECT to any port from loopback."""
    conf = Path(directory) / "tinyproxy.conf"

    def argv_for(port):
        conf.write_text(f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Critical\n")
        return [require("tinyproxy"), "-d", "-c", str(conf)]

    return start_with_retry(argv_for)


def nghttpx_proxy(backend_port, workers=1):
    """nghttpx in HTTP/2 proxy mode on 127.0.0.1 without TLS; it forwards every request, CONNECT
    included, to the HTTP/1 proxy on `backend_port`, over as many connections as it needs (its
    default is 8 per target)."""
    program = require("nghttpx")
    return start_with_retry(lambda port: [program, "--conf=/dev/null", "--http2-proxy",
                                          f"--frontend=127.0.0.1,{port};no-tls",
                                          f"--backend=127.0.0.1,{backend_port}", f"--workers={workers}",
                                          "--backend-connections-per-host=1024",
                                          "--log-level=ERROR", "--errorlog-file=/dev/stderr"])


def ss_server(method, password, udp=False):
    """shadowsocks-libev's server on 127.0.0.1 (with its UDP relay on the same port when `udp`)."""
    program = require("ss-server")
    extra = ["-u"] if udp else []
    return start_with_retry(lambda port: [program, "-s", "127.0.0.1", "-p", str(port), "-k", password,
                                          "-m", method, *extra])


def ss_local(server_port, method, password, udp=False):
    """shadowsocks-libev's SOCKS5 client side on 127.0.0.1, speaking to a server on `server_port`
    (with UDP associations relayed to the server's UDP port when `udp`)."""
    program = require("ss-local")
    extra = ["-u"] if udp else []
    return start_with_retry(lambda port: [program, "-s", "127.0.0.1", "-p", str(server_port), "-b", "127.0.0.1",
                                          "-l", str(port), "-k", password, "-m", method, *extra])


class _OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802 (the standard handler's name)
        self.server.seen.append({"path": self.path, "headers": dict(self.headers.items())})
        body = b"hello from origin"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True

    def __init__(self, host):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__((host, 0), _OriginHandler)
        self.seen = []


class Origin:
    """A threaded HTTP origin on 127.0.0.1 (or ::1) with port 0, answering "hello from origin" and
    recording the requests it saw."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.server = _Server(host)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def url(self, path="/"):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    @property
    def seen(self):
        return self.server.seen


def echo(conn):
    """Sends back what it reads until the peer ends its side."""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


class LoopbackPeer:
    """A TCP listener on 127.0.0.1 (or ::1) with port 0 that runs `handler(conn)` on a thread per
    connection and closes the connection after; `echo` by default."""

    def __init__(self, handler=echo, host="127.0.0.1"):
        self.host = host
        self.handler = handler
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                self.handler(conn)
            except OSError:
                pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        # shutdown wakes the accept call; close alone leaves it waiting.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=5)


def self_signed_certificate(directory):
    """A certificate and key for 127.0.0.1 and localhost, made with the openssl command: their paths."""
    cert, key = Path(directory) / "cert.pem", Path(directory) / "key.pem"
    subprocess.run([require("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, env=peer_env())
    return cert, key


def trojan(directory, name, run_type, remote_port, password, ssl):
    """The trojan program in `run_type` mode ("server" or "client") on a port of its own, towards
    127.0.0.1:`remote_port` (the fallback of a server, the server of a client)."""
    import json
    config = Path(directory) / f"{name}.json"
    config.write_text(json.dumps({"run_type": run_type, "local_addr": "127.0.0.1", "local_port": 0,
                                  "remote_addr": "127.0.0.1", "remote_port": remote_port, "password": [password],
                                  "log_level": 2, "ssl": ssl}))
    return start_on_port_zero(["trojan", "-c", config])


def trojan_client(directory, name, server_port, password, cert):
    """A SOCKS5 port that tunnels to the Trojan server on 127.0.0.1:`server_port`, trusting `cert`."""
    return trojan(directory, name, "client", server_port, password,
                  {"verify": True, "verify_hostname": True, "cert": str(cert), "sni": "localhost"})


def trojan_server(directory, fallback_port, password, cert, key):
    return trojan(directory, "server", "server", fallback_port, password, {"cert": str(cert), "key": str(key)})


class ByteSink:
    """A loopback TCP server that keeps every byte each connection sends, and answers nothing."""

    def __init__(self):
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.received = []
        self._threads = []
        self._accepting = threading.Thread(target=self._accept, daemon=True)

    def _accept(self):
        while True:
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return
            index = len(self.received)
            self.received.append(b"")
            thread = threading.Thread(target=self._keep, args=(conn, index), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _keep(self, conn, index):
        # A relay that gives up on a tunnel resets its origin: that ends the connection too.
        with conn, contextlib.suppress(ConnectionResetError):
            while chunk := conn.recv(65536):
                self.received[index] += chunk

    def wait_for(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(predicate(data) for data in self.received):
                return True
            time.sleep(0.01)
        return False

    def __enter__(self):
        self._accepting.start()
        return self

    def __exit__(self, *exc):
        self.socket.close()


def danted(directory):
    """dante's server on 127.0.0.1 for TCP connects and UDP associations to loopback targets."""
    program = require("danted")
    users = "user.privileged: root\nuser.unprivileged: nobody\n" if os.geteuid() == 0 else ""

    def argv(port):
        conf = Path(directory) / f"danted-{port}.conf"
        conf.write_text(f"""logoutput: stderr
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
{users}client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }}
socks pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpreply }}
""")
        return [program, "-f", str(conf)]
    return start_with_retry(argv)


class UdpEcho:
    """A loopback UDP server that sends every datagram back to its sender, prefixed with `prefix`."""

    def __init__(self, host="127.0.0.1", prefix=b""):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.socket = socket.socket(family, socket.SOCK_DGRAM)
        self.socket.bind((host, 0))
        self.address = self.socket.getsockname()[:2]
        self.prefix = prefix
        self.senders = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, sender = self.socket.recvfrom(65535)
            except OSError:
                return
            self.senders.append(sender)
            self.socket.sendto(self.prefix + data, sender)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.socket.close()


def socks5_address(host, port):
    """An address with its port as SOCKS5 writes it (RFC 1928): IPv4 or IPv6."""
    if ":" in host:
        return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)


def receive_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise AssertionError(f"connection closed after {len(data)} of {n} bytes")
        data += chunk
    return data


class Socks5UdpRefused(Exception):
    """The proxy answered a UDP ASSOCIATE with the failure reply `code` (RFC 1928)."""

    def __init__(self, code):
        super().__init__(f"UDP ASSOCIATE refused with reply {code}")
        self.code = code


class Socks5UdpClient:
    """A SOCKS5 UDP client written out by hand (RFC 1928, no authentication), for what python3-socks
    cannot do: IPv6, and a declared source. It asks for an association on a control connection to
    `proxy`, naming `declared` as its datagrams' source, and sends from its own UDP socket to the
    relay address the reply names."""

    def __init__(self, proxy, declared=("0.0.0.0", 0), source=None):
        family = socket.AF_INET6 if ":" in proxy[0] else socket.AF_INET
        self.udp = socket.socket(family, socket.SOCK_DGRAM)
        self.udp.settimeout(5)
        self.udp.bind(source or (proxy[0], 0))
        self.control = socket.create_connection(proxy, timeout=5)
        self.control.sendall(b"\x05\x01\x00")
        assert receive_exactly(self.control, 2) == b"\x05\x00"
        self.control.sendall(b"\x05\x03\x00" + socks5_address(*declared))
        reply = receive_exactly(self.control, 4)
        assert reply[0] == 5, reply
        if reply[1] != 0:
            self.__exit__()
            raise Socks5UdpRefused(reply[1])
        family = {1: socket.AF_INET, 4: socket.AF_INET6}[reply[3]]
        host = socket.inet_ntop(family, receive_exactly(self.control, 4 if family == socket.AF_INET else 16))
        self.relay = (host, struct.unpack(">H", receive_exactly(self.control, 2))[0])

    def sendto(self, payload, target, sender=None):
        (sender or self.udp).sendto(b"\x00\x00\x00" + socks5_address(*target) + payload, self.relay)

    def recvfrom(self):
        """The payload of the next answer and the address its header names."""
        data = self.udp.recv(65535)
        if data[3] == 1:
            host, rest = socket.inet_ntop(socket.AF_INET, data[4:8]), data[8:]
        else:
            host, rest = socket.inet_ntop(socket.AF_INET6, data[4:20]), data[20:]
        return rest[2:], (host, struct.unpack(">H", rest[:2])[0])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.control.close()
        self.udp.close()


def consume_until_end(conn, take, limit=None):
    """Hands each chunk `conn` gives to `take` until the connection ends: the count of bytes, and
    how it ended: "eof" for an end of stream, "reset" for a connection reset, "fin without
    close_notify" for a TLS stream cut short. `limit` stops early, "open", once that many bytes
    have come."""
    count = 0
    while limit is None or count < limit:
        try:
            chunk = conn.recv(65536)
        except ConnectionResetError:
            return count, "reset"
        except ssl.SSLEOFError:
            return count, "fin without close_notify"
        if not chunk:
            return count, "eof"
        take(chunk)
        count += len(chunk)
    return count, "open"


def read_until_end(conn, limit=None):
    """Everything `conn` gives until it ends, and how (as `consume_until_end` tells)."""
    data = bytearray()
    _, end = consume_until_end(conn, data.extend, limit)
    return bytes(data), end


def abort_connection(conn):
    """Closes `conn` with a TCP reset (SO_LINGER 0) instead of a FIN."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


class Forwarder(LoopbackPeer):
    """A TCP forwarder on 127.0.0.1 to `target_port` whose connections `cut` ends at once in both
    directions, as the death of the far side would: a hop's connection lost. `stall` makes the
    connections it has stop forwarding without ending, as a far side gone silent does: what
    comes is taken and dropped. Connections that come later forward as before."""

    class _Pair:
        def __init__(self, near, far):
            self.conns = (near, far)
            self.stalled = False

    def __init__(self, target_port):
        super().__init__(self._forward)
        self.target_port = target_port
        self._pairs = []
        self._lock = threading.Lock()

    def _forward(self, near):
        far = socket.create_connection(("127.0.0.1", self.target_port))
        pair = self._Pair(near, far)
        with self._lock:
            self._pairs.append(pair)
        threading.Thread(target=self._pump, args=(far, near, pair), daemon=True).start()
        self._pump(near, far, pair)

    @staticmethod
    def _pump(src, dst, pair):
        try:
            while chunk := src.recv(65536):
                if not pair.stalled:
                    dst.sendall(chunk)
        except OSError:
            pass

    def stall(self):
        with self._lock:
            for pair in self._pairs:
                pair.stalled = True

    def cut(self):
        with self._lock:
            for pair in self._pairs:
                for conn in pair.conns:
                    try:
                        conn.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    conn.close()
            self._pairs.clear()

    def __exit__(self, *exc):
        super().__exit__(*exc)
        self.cut()


def evp_bytes_to_key(password, size):
    """A Shadowsocks master key from its password, as every Shadowsocks peer derives it."""
    key, block = b"", b""
    while len(key) < size:
        block = hashlib.md5(block + password).digest()
        key += block
    return key[:size]


class ShadowsocksClient:
    """A Shadowsocks AEAD client (chacha20-ietf-poly1305) over a plain socket to 127.0.0.1:`port`,
    opening a tunnel to 127.0.0.1:`target_port`: for what a client sees of the server's end of
    the stream, which a client program in between would hide."""

    SALT = 32
    TAG = 16

    def __init__(self, port, password, target_port, timeout=20):
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
        self._aead = ChaCha20Poly1305
        self._key = evp_bytes_to_key(password.encode(), 32)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        salt = os.urandom(self.SALT)
        self._send = [self._cipher(salt), 0]
        self._recv = None
        self._plain = bytearray()
        self.sock.sendall(salt)
        self.sendall(socks5_address("127.0.0.1", target_port))

    def _cipher(self, salt):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.kdf.hkdf import HKDF
        return self._aead(HKDF(algorithm=hashes.SHA1(), length=32, salt=salt, info=b"ss-subkey").derive(self._key))

    @staticmethod
    def _next(state):
        nonce = state[1].to_bytes(12, "little")
        state[1] += 1
        return nonce

    def sendall(self, data):
        for start in range(0, len(data), 0x3FFF):
            piece = data[start:start + 0x3FFF]
            cipher = self._send[0]
            frame = cipher.encrypt(self._next(self._send), struct.pack(">H", len(piece)), None)
            self.sock.sendall(frame + cipher.encrypt(self._next(self._send), piece, None))

    def shutdown(self, how):
        self.sock.shutdown(how)

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                if data:
                    raise AssertionError(f"stream ended inside a Shadowsocks frame ({len(data)} of {n} bytes)")
                return None
            data += chunk
        return data

    def recv(self, _size):
        """The next decrypted chunk; b"" at the end of the stream (raises a reset as it comes)."""
        if self._recv is None:
            salt = self._exactly(self.SALT)
            if salt is None:
                return b""
            self._recv = [self._cipher(salt), 0]
        length = self._exactly(2 + self.TAG)
        if length is None:
            return b""
        size = struct.unpack(">H", self._recv[0].decrypt(self._next(self._recv), length, None))[0]
        return self._recv[0].decrypt(self._next(self._recv), self._exactly(size + self.TAG), None)

    def close(self):
        self.sock.close()


class TlsClient:
    """A TLS client over a plain socket through memory BIOs, its certificate not checked: the
    socket's own reads stay in sight, so that a reset is not taken for a missing close_notify
    (the ssl module reports both alike). `recv` gives b"" after close_notify, raises
    ConnectionResetError on a reset and ssl.SSLEOFError on an end without close_notify."""

    def __init__(self, sock, server_hostname="localhost"):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        self.sock = sock
        self._in, self._out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self._in, self._out, server_hostname=server_hostname)
        self._until_done(self.tls.do_handshake)

    def _flush(self):
        if pending := self._out.read():
            self.sock.sendall(pending)

    def _until_done(self, step):
        while True:
            try:
                result = step()
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                raw = self.sock.recv(65536)
                if raw:
                    self._in.write(raw)
                else:
                    self._in.write_eof()

    def sendall(self, data):
        self.tls.write(data)
        self._flush()

    def shutdown(self, how):
        """Ends our sending: close_notify, then the socket's `how`. Reading goes on until the
        peer's close_notify."""
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()
        self.sock.shutdown(how)

    def recv(self, size):
        try:
            return self._until_done(lambda: self.tls.read(size))
        except ssl.SSLZeroReturnError:
            return b""

    def close(self):
        self.sock.close()


def trojan_connect(port, password, target_port, timeout=20):
    """A Trojan tunnel to 127.0.0.1:`target_port` through the Trojan server on `port`."""
    tls = TlsClient(socket.create_connection(("127.0.0.1", port), timeout=timeout))
    tls.sendall(hashlib.sha224(password.encode()).hexdigest().encode() + b"\r\n\x01"
                + socks5_address("127.0.0.1", target_port) + b"\r\n")
    return tls


class WebSocketClient:
    """A WebSocket client written out by hand over a plain socket (RFC 6455), so that what ends
    the TCP connection beneath (a Close frame, a FIN, a reset) stays visible: `recv` gives the
    payload of binary frames, b"" after the server's Close frame, and raises on a reset; `closed`
    tells whether that Close came."""

    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           ).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            assert chunk, f"closed during the upgrade: {head!r}"
            head += chunk
        assert head.startswith(b"HTTP/1.1 101"), head
        self.closed = False

    def sendall(self, data):
        self._send_frame(0x82, data)

    def send_close(self):
        """Our Close frame (status 1000): we send nothing after it, and read on until the server's."""
        self._send_frame(0x88, struct.pack(">H", 1000))

    def _send_frame(self, first, data):
        mask = os.urandom(4)
        size = len(data)
        header = bytes([first]) + (bytes([0x80 | size]) if size < 126 else
                                   b"\xfe" + struct.pack(">H", size) if size < 65536 else
                                   b"\xff" + struct.pack(">Q", size))
        # The mask applied as one wide integer, so that bulk frames cost no loop per byte.
        key = int.from_bytes((mask * (size // 4 + 1))[:size], "little")
        self.sock.sendall(header + mask + (int.from_bytes(data, "little") ^ key).to_bytes(size, "little"))

    def recv(self, _size):
        while True:
            head = _receive_or_none(self.sock, 2)
            if head is None:
                return b""
            size = head[1] & 0x7F
            if size == 126:
                size = struct.unpack(">H", receive_exactly(self.sock, 2))[0]
            elif size == 127:
                size = struct.unpack(">Q", receive_exactly(self.sock, 8))[0]
            payload = receive_exactly(self.sock, size) if size else b""
            opcode = head[0] & 0x0F
            if opcode == 8:
                self.closed = True
                return b""
            if opcode in (0, 2) and payload:
                return payload

    def close(self):
        self.sock.close()


def _receive_or_none(conn, n):
    first = conn.recv(n)
    if not first:
        return None
    return first + receive_exactly(conn, n - len(first)) if len(first) < n else first


class H2Client:
    """One HTTP/2 client connection driven by python3-h2 over a blocking socket."""

    def __init__(self, port, window=None):
        """`window`: the flow-control window the client gives each stream and the connection,
        instead of the protocol's 65,535 bytes."""
        import h2.config
        import h2.connection
        import h2.settings
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                                           validate_outbound_headers=False))
        self.conn.initiate_connection()
        if window is not None:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
            self.conn.increment_flow_control_window(window - self.conn.inbound_flow_control_window)
        self.events = []
        self.data = {}
        # Streams whose data goes to a callable as it comes instead of being kept.
        self.sinks = {}
        self.flush()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def request(self, headers):
        stream_id = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream_id, headers)
        self.flush()
        return stream_id

    def connect(self, authority, extra=()):
        return self.request([(":method", "CONNECT"), (":authority", authority), *extra])

    def send(self, stream_id, data, end_stream=False):
        self.conn.send_data(stream_id, data, end_stream=end_stream)
        self.flush()

    def receive(self):
        """Takes in what the server sent next, its data acknowledged at once; False once the
        connection has ended. The data of a stream with a sink goes there, and its events are
        not kept."""
        import h2.events
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        for event in self.conn.receive_data(chunk):
            if isinstance(event, h2.events.DataReceived):
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if sink := self.sinks.get(event.stream_id):
                    sink(event.data)
                    continue
                self.data[event.stream_id] = self.data.get(event.stream_id, b"") + event.data
            self.events.append(event)
        self.flush()
        return True

    def wait(self, predicate):
        while True:
            for event in self.events:
                if predicate(event):
                    return event
            assert self.receive(), f"connection closed; events so far: {self.events}"

    def response(self, stream_id):
        import h2.events
        event = self.wait(lambda e: isinstance(e, h2.events.ResponseReceived) and e.stream_id == stream_id)
        return dict(event.headers), event.stream_ended is not None

    def end_of(self, stream_id):
        """The event that ended the stream: StreamEnded or StreamReset."""
        import h2.events
        return self.wait(lambda e: isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
                         and e.stream_id == stream_id)

    def read_to_end(self, stream_id):
        self.end_of(stream_id)
        return self.data.get(stream_id, b"")
