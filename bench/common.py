"""What the benchmark scripts share: child processes in their own process groups, loopback ports,
the peers' configurations, the engine in a child interpreter, the load generator's build, and the
table they print.

Everything listens on 127.0.0.1 only; every process started here is stopped when the `Processes`
context that started it ends.
"""

import argparse
import json
import os
import platform
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build" / "bench"
LOADGEN_SOURCE = REPO / "bench" / "loadgen" / "loadgen.cpp"
LOADGEN = BUILD / "loadgen"
ENGINE_HOST = REPO / "bench" / "engine_host.py"
DEFAULT_MODULE_DIR = REPO / "build" / "release" / "python"
# The module is built against Debian's interpreter.
ENGINE_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# Variables that would send a peer's traffic elsewhere, or load the sanitizer runtime the test
# build needs into programs that are not ours.
_NOT_FOR_PEERS = {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "http_proxy", "https_proxy", "all_proxy",
                  "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}


class Broken(Exception):
    """Something the benchmark needs does not work: the script exits non-zero."""


class Unsupported(Exception):
    """The engine refused to start this listener kind: its row reads n/a."""


def peer_env():
    return {k: v for k, v in os.environ.items() if k not in _NOT_FOR_PEERS}


def module_dir():
    return Path(os.environ.get("OXBROW_PYTHON_BUILD", DEFAULT_MODULE_DIR)).resolve()


def require(binary):
    path = shutil.which(binary) or next((p for p in (f"/usr/sbin/{binary}", f"/usr/bin/{binary}") if os.path.exists(p)), None)
    if path is None:
        raise Broken(f"benchmark peer '{binary}' is not installed (scripts/deps.sh installs it)")
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0, what="server", process=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None:
            process.check_alive()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise Broken(f"{what} did not listen on 127.0.0.1:{port} within {timeout:.0f} s")


CLONE_NEWNET = 0x40000000


def private_network():
    """Moves this process, and every child it starts from now on, into a network namespace of
    its own with only a loopback interface. A run that closes connections by the hundred
    thousand leaves as many sockets waiting out TIME_WAIT on the local ports they used; in a
    namespace of its own they take no port from other programs on the machine. Returns False,
    leaving the process where it is, when the kernel refuses (no CAP_SYS_ADMIN)."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    done = subprocess.run([require("ip"), "link", "set", "lo", "up"], capture_output=True, text=True)
    if done.returncode != 0:
        raise Broken(f"cannot bring up the loopback interface of the private network: {done.stderr.strip()}")
    return True


def raise_fd_limit(wanted=1 << 17):
    """Enough descriptors for ten thousand tunnels; root may raise the hard limit too."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(wanted, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Process:
    def __init__(self, name, popen, log_path):
        self.name = name
        self.popen = popen
        self.log_path = log_path

    @property
    def pid(self):
        return self.popen.pid

    def log_tail(self, lines=15):
        try:
            text = Path(self.log_path).read_text(errors="replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    def read_line(self, timeout):
        """The child's next line on standard output, or Broken when it dies or stays silent."""
        deadline = time.monotonic() + timeout
        out = self.popen.stdout
        buffer = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([out], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(out.fileno(), 1)
            if not chunk:
                raise Broken(f"{self.name} exited (status {self.popen.wait()}) before answering:\n{self.log_tail()}")
            if chunk == b"\n":
                return buffer.decode()
            buffer += chunk
        raise Broken(f"{self.name} said nothing within {timeout:.0f} s:\n{self.log_tail()}")

    def check_alive(self):
        if self.popen.poll() is not None:
            raise Broken(f"{self.name} exited with status {self.popen.returncode}:\n{self.log_tail()}")


class Processes:
    """Starts children in their own process groups and stops every one of them on exit."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.children = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        while self.children:
            self.stop(self.children[-1])

    def start(self, name, argv, env=None, stdin=False, stdout=False):
        log_path = self.workdir / f"{name.replace(' ', '_')}.log"
        with open(log_path, "ab") as log:
            popen = subprocess.Popen(
                [str(a) for a in argv],
                stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                stdout=subprocess.PIPE if stdout else log,
                stderr=log,
                env=peer_env() if env is None else env,
                cwd=self.workdir,
                start_new_session=True,
            )
        process = Process(name, popen, log_path)
        self.children.append(process)
        return process

    def stop(self, process, grace=10.0):
        if process in self.children:
            self.children.remove(process)
        popen = process.popen
        if popen.stdin:
            try:
                popen.stdin.close()
            except OSError:
                pass
        try:
            popen.wait(timeout=grace if popen.stdin else 0.05)
        except subprocess.TimeoutExpired:
            pass
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(popen.pid, sig)
            except ProcessLookupError:
                break
            try:
                popen.wait(timeout=grace)
                break
            except subprocess.TimeoutExpired:
                continue
        if popen.stdout:
            popen.stdout.close()


# ---- the load generator ----------------------------------------------------------------------

def build_loadgen():
    """Compiles bench/loadgen once into build/bench/ (again only when its source changed)."""
    BUILD.mkdir(parents=True, exist_ok=True)
    if LOADGEN.exists() and LOADGEN.stat().st_mtime >= LOADGEN_SOURCE.stat().st_mtime:
        return LOADGEN
    compiler = [require("g++")]
    if shutil.which("ccache"):
        compiler.insert(0, shutil.which("ccache"))
    # Relative paths let ccache reuse the object across clones in different folders.
    # Built under a name of its own, then renamed: scripts started together never run half a file.
    partial = LOADGEN.with_name(f"loadgen.{os.getpid()}.partial")
    argv = compiler + ["-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-pthread",
                       "-o", os.path.relpath(partial, REPO), os.path.relpath(LOADGEN_SOURCE, REPO)]
    done = subprocess.run(argv, cwd=REPO, capture_output=True, text=True, env=peer_env())
    if done.returncode != 0:
        partial.unlink(missing_ok=True)
        raise Broken(f"building the load generator failed:\n{' '.join(argv)}\n{done.stderr[-4000:]}")
    os.replace(partial, LOADGEN)
    return LOADGEN


SPLICE_SOURCE = REPO / "bench" / "splice_forward" / "splice_forward.c"
SPLICE_FORWARD = BUILD / "splice_forward"


def build_splice_forward():
    """The minimal blocking splice forwarder (bench/splice_forward), compiled once into build/bench/."""
    BUILD.mkdir(parents=True, exist_ok=True)
    if SPLICE_FORWARD.exists() and SPLICE_FORWARD.stat().st_mtime >= SPLICE_SOURCE.stat().st_mtime:
        return SPLICE_FORWARD
    partial = SPLICE_FORWARD.with_name(f"splice_forward.{os.getpid()}.partial")
    _run_build([require("gcc"), "-std=gnu11", "-O2", "-Wall", "-Wextra", "-Werror", "-pthread",
                "-o", partial, SPLICE_SOURCE], "building the splice forwarder")
    os.replace(partial, SPLICE_FORWARD)
    return SPLICE_FORWARD


def start_splice_forward(procs, target_port):
    process = procs.start("splice forwarder", [SPLICE_FORWARD, target_port], stdout=True)
    line = process.read_line(10)
    if not line.startswith("port "):
        raise Broken(f"splice_forward answered {line!r}")
    process.port = int(line.split()[1])
    return process


RELAY_SOURCE = REPO / "bench" / "relay" / "relay_forward.cpp"
RELAY_FORWARD = BUILD / "relay_forward"
CORE_BUILD = BUILD / "core"


def build_relay_forward():
    """The core relay alone as a forwarder: the core library from the project's own CMake (in
    build/bench/core, release flags), the small program around it with one g++ line."""
    cmake = require("cmake")
    if not (CORE_BUILD / "build.ninja").exists() and not (CORE_BUILD / "Makefile").exists():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        launcher = [f"-DCMAKE_CXX_COMPILER_LAUNCHER={shutil.which('ccache')}"] if shutil.which("ccache") else []
        _run_build([cmake, "-S", REPO, "-B", CORE_BUILD, *generator, *launcher, "-DCMAKE_BUILD_TYPE=Release",
                    "-DOXBROW_TESTS=OFF", "-DOXBROW_ONLY=core", f"-DPython3_EXECUTABLE={ENGINE_PYTHON}"],
                   "configuring the core library")
    _run_build([cmake, "--build", CORE_BUILD, "-j", "4", "--target", "oxbrow_core"], "building the core library")
    library = CORE_BUILD / "src" / "core" / "liboxbrow_core.a"
    newest = max(library.stat().st_mtime, RELAY_SOURCE.stat().st_mtime)
    if RELAY_FORWARD.exists() and RELAY_FORWARD.stat().st_mtime >= newest:
        return RELAY_FORWARD
    partial = RELAY_FORWARD.with_name(f"relay_forward.{os.getpid()}.partial")
    _run_build([require("g++"), "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-pthread",
                "-DBOOST_ASIO_NO_DEPRECATED", "-DBOOST_ASIO_DISABLE_BOOST_COROUTINE", "-I", REPO / "src",
                "-o", partial, RELAY_SOURCE, library, "-lspdlog", "-lfmt", "-lssl", "-lcrypto"],
               "building the relay forwarder")
    os.replace(partial, RELAY_FORWARD)
    return RELAY_FORWARD


def _run_build(argv, what):
    done = subprocess.run([str(a) for a in argv], cwd=REPO, capture_output=True, text=True, env=peer_env())
    if done.returncode != 0:
        raise Broken(f"{what} failed:\n{' '.join(map(str, argv))}\n{(done.stdout + done.stderr)[-4000:]}")


def start_relay_forward(procs, mode, target_port, threads=os.cpu_count()):
    process = procs.start(f"relay {mode}", [RELAY_FORWARD, "--target", target_port, "--mode", mode,
                                            "--threads", threads], stdout=True)
    line = process.read_line(10)
    if not line.startswith("port "):
        raise Broken(f"relay_forward answered {line!r}")
    process.port = int(line.split()[1])
    return process


def start_loadgen_server(procs, mode, size=1024, threads=4):
    """An origin (`origin`: answer and close) or an acceptor that keeps connections (`hold`)."""
    process = procs.start(f"loadgen {mode}", [LOADGEN, mode, "--size", size, "--threads", threads], stdout=True)
    line = process.read_line(10)
    if not line.startswith("port "):
        raise Broken(f"loadgen {mode} answered {line!r}")
    return int(line.split()[1])


def start_soak_origin(procs, max_size, threads=6):
    """The far end of soak tunnels (loadgen soak-origin); returns (process, port)."""
    process = procs.start("loadgen soak-origin", [LOADGEN, "soak-origin", "--max-size", max_size, "--threads", threads],
                          stdin=True, stdout=True)
    line = process.read_line(10)
    if not line.startswith("port "):
        raise Broken(f"loadgen soak-origin answered {line!r}")
    return process, int(line.split()[1])


def start_soak(procs, proxy_port, origin_port, clients, seconds, max_size, threads=6, report=5):
    """Soak tunnels through the SOCKS5 proxy at `proxy_port` (loadgen soak); read its reports
    with `read_line`, the last one once it exits."""
    return procs.start("loadgen soak", [LOADGEN, "soak", "--proxy", f"127.0.0.1:{proxy_port}",
                                        "--target", f"127.0.0.1:{origin_port}", "--clients", clients,
                                        "--seconds", seconds, "--max-size", max_size, "--threads", threads,
                                        "--report", report], stdout=True)


def soak_reports(process, seconds, report):
    """Yields each of the soak client's reports; the last one is its final count."""
    last = None
    # A client may take up to a minute to finish the tunnel it has open at the deadline.
    deadline = time.monotonic() + seconds + 120
    while time.monotonic() < deadline:
        try:
            line = process.read_line(report + 60)
        except Broken:
            if process.popen.poll() == 0 and last is not None:
                return
            raise
        last = json.loads(line)
        yield last
    raise Broken("the soak client did not finish in time")


def run_soak(procs, proxy_port, origin_port, clients, seconds, max_size, report=5, on_report=None):
    """A whole soak client run; returns its final count. `on_report` sees every report."""
    process = start_soak(procs, proxy_port, origin_port, clients, seconds, max_size, report=report)
    last = None
    for last in soak_reports(process, seconds, report):
        if on_report is not None:
            on_report(last)
    procs.stop(process)
    return last


def soak_accounting(client_runs, origin):
    """What does not add up between the final counts of the client runs and the origin's."""
    client = {k: sum(run[k] for run in client_runs) for k in ("tunnels", "failed", "upload_sent", "download_received")}
    client["first_error"] = next((run["first_error"] for run in client_runs if run["first_error"]), "")
    problems = []
    if client["failed"]:
        problems.append(f"{client['failed']:,} tunnels failed at the client, first: {client['first_error']}")
    if origin["failed"]:
        problems.append(f"{origin['failed']:,} tunnels failed at the origin, first: {origin['first_error']}")
    if client["tunnels"] != origin["tunnels"]:
        problems.append(f"{client['tunnels']:,} tunnels completed at the client, {origin['tunnels']:,} at the origin")
    if client["upload_sent"] != origin["upload_received"]:
        problems.append(f"upload: {client['upload_sent']:,} bytes sent, {origin['upload_received']:,} received")
    if origin["download_sent"] != client["download_received"]:
        problems.append(f"download: {origin['download_sent']:,} bytes sent, {client['download_received']:,} received")
    return problems


def stop_soak_origin(procs, process):
    """Closes the origin's standard input and returns its final count."""
    process.popen.stdin.close()
    counts = json.loads(process.read_line(30))
    procs.stop(process)
    return counts


# ---- peers -------------------------------------------------------------------------------------

def start_nginx(procs, root, workers=2):
    """nginx serving `root` with sendfile; a file on tmpfs comes straight from memory."""
    nginx = require("nginx")
    port = free_port()
    conf_dir = procs.workdir / "nginx"
    conf_dir.mkdir(exist_ok=True)
    user = "user root;\n" if os.geteuid() == 0 else ""
    temp = {k: conf_dir / k for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")}
    conf = conf_dir / "nginx.conf"
    conf.write_text(f"""{user}daemon off;
worker_processes {workers};
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  client_body_temp_path {temp['client_body']};
  proxy_temp_path {temp['proxy']};
  fastcgi_temp_path {temp['fastcgi']};
  uwsgi_temp_path {temp['uwsgi']};
  scgi_temp_path {temp['scgi']};
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
""")
    process = procs.start("nginx", [nginx, "-e", conf_dir / "error.log", "-p", conf_dir, "-c", conf])
    return _wait_started(process, port)


def start_file_origin(procs, tmp, files):
    """nginx serving, from a folder of `tmp`, one sparse file per name in `files` of its size."""
    www = os.path.join(tmp, "www")
    os.mkdir(www)
    os.chmod(tmp, 0o755)
    os.chmod(www, 0o755)
    for name, length in files.items():
        with open(os.path.join(www, name), "wb") as f:
            f.truncate(length)
        os.chmod(os.path.join(www, name), 0o644)
    return start_nginx(procs, www)


def start_microsocks(procs):
    microsocks = require("microsocks")
    port = free_port()
    process = procs.start("microsocks", [microsocks, "-i", "127.0.0.1", "-p", port])
    return _wait_started(process, port)


def start_dante(procs, udp=False):
    """dante on 127.0.0.1 for connects to loopback targets (and UDP associations with `udp`)."""
    danted = require("danted")
    commands = "connect udpassociate" if udp else "connect"
    replies = "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: udpreply\n  log: error\n}\n" if udp else ""
    port = free_port()
    conf = procs.workdir / "danted.conf"
    users = "user.privileged: root\nuser.unprivileged: nobody\n" if os.geteuid() == 0 else ""
    conf.write_text(f"""logoutput: {procs.workdir}/danted.out
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
{users}client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: error
}}
socks pass {{
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: {commands}
  log: error
}}
{replies}""")
    process = procs.start("dante", [danted, "-f", conf, "-p", procs.workdir / "danted.pid"])
    return _wait_started(process, port)


def start_tinyproxy(procs):
    tinyproxy = require("tinyproxy")
    port = free_port()
    conf = procs.workdir / "tinyproxy.conf"
    users = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
    conf.write_text(f"""{users}Port {port}
Listen 127.0.0.1
Timeout 600
MaxClients 4096
Allow 127.0.0.1
DisableViaHeader Yes
LogLevel Error
LogFile "{procs.workdir}/tinyproxy.out"
PidFile "{procs.workdir}/tinyproxy.pid"
""")
    process = procs.start("tinyproxy", [tinyproxy, "-d", "-c", conf])
    return _wait_started(process, port)


def start_haproxy(procs, target_port):
    haproxy = require("haproxy")
    port = free_port()
    conf = procs.workdir / "haproxy.cfg"
    conf.write_text(f"""global
  maxconn 4096
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend bench
  bind 127.0.0.1:{port}
  default_backend origin
backend origin
  server origin 127.0.0.1:{target_port}
""")
    process = procs.start("haproxy", [haproxy, "-db", "-f", conf])
    return _wait_started(process, port)


def _wait_started(process, port):
    wait_for_port(port, what=process.name, process=process)
    process.port = port
    return process


# ---- the engine ----------------------------------------------------------------------------------

def engine_toml(kind, target_port=None, connection_limit=None, udp=False):
    """A service with one listener of `kind`: "socks5", "http" (CONNECT), "raw" or "websocket" (to
    the fixed target `target_port`); a socks5 listener with `udp` also opens UDP associations."""
    extra = ""
    if kind in ("raw", "websocket"):
        extra += f'fixed_target = "127.0.0.1:{target_port}"\n'
    if connection_limit is not None:
        extra += f"connection_limit = {connection_limit}\n"
    if udp:
        extra += '[listeners.udp]\nmode = "socks5"\n'
    return f"""version = 1

[process]
log_level = "warn"
shutdown_grace = "1s"

[[listeners]]
name = "bench"
bind = "127.0.0.1:0"
protocols = ["{kind}"]
{extra}
[routing]
default = "direct"
"""


def engine_via_upstream(upstream_id, uri):
    """A service with one SOCKS5 listener whose every connection goes through the upstream `uri`."""
    return f"""version = 1

[process]
log_level = "warn"
shutdown_grace = "1s"

[[listeners]]
name = "bench"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[upstreams]]
id = "{upstream_id}"
uri = "{uri}"

[[upstream_groups]]
id = "via-{upstream_id}"
members = ["{upstream_id}"]

[routing]
default = "via-{upstream_id}"
"""


def build_bench_host():
    """bench/host, for services whose hops trust a certificate of the benchmark's own: built in
    the tree the module comes from."""
    tree = module_dir().parent
    _run_build([require("cmake"), "--build", tree, "-j", "4", "--target", "oxbrow_bench_host"],
               "building the bench host")
    return tree / "bench" / "host" / "oxbrow_bench_host"


def start_engine(procs, toml_text, name="engine", upstream_ca=None):
    """The engine in a child process of its own; returns (process, "127.0.0.1:PORT"). Without
    `upstream_ca` a child interpreter runs it through the module; with it (a PEM file its hops
    must trust) bench/host does.

    Every bound address is kept in the process's `addresses`. A start that the engine refuses
    raises Unsupported with its message."""
    config = procs.workdir / f"{name}.toml"
    config.write_text(toml_text)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(module_dir()), env.get("PYTHONPATH")]))
    argv = [ENGINE_PYTHON, ENGINE_HOST, config] if upstream_ca is None else [build_bench_host(), config, upstream_ca]
    process = procs.start(name, argv, env=env, stdin=True, stdout=True)
    line = process.read_line(60)
    try:
        answer = json.loads(line)
    except ValueError:
        procs.stop(process)
        raise Broken(f"the engine host answered {line!r}:\n{process.log_tail()}") from None
    if "error" in answer:
        procs.stop(process)
        raise Unsupported(answer["error"])
    process.addresses = answer["addresses"]
    return process, process.addresses["bench"]


def engine_command(process, line, timeout=30):
    """One command to the engine host (see engine_host.py) and its answer."""
    process.popen.stdin.write((line + "\n").encode())
    process.popen.stdin.flush()
    answer = json.loads(process.read_line(timeout))
    if "error" in answer:
        raise Broken(f"the engine host refused {line!r}: {answer['error']}")
    return answer


def port_of(address):
    return int(address.rsplit(":", 1)[1])


# ---- subjects: the paths one benchmark compares -----------------------------------------------

# (label, who serves it, how the client reaches the origin through it)
SUBJECTS = [
    ("direct", None, "direct"),
    ("engine socks5", "engine", "socks5"),
    ("microsocks socks5", "microsocks", "socks5"),
    ("dante socks5", "dante", "socks5"),
    ("engine http connect", "engine", "connect"),
    ("tinyproxy http connect", "tinyproxy", "connect"),
    ("engine raw", "engine", "raw"),
    ("haproxy tcp", "haproxy", "raw"),
]
# Our relay without the engine around it (bench/relay), when asked for.
RELAY_SUBJECTS = [
    ("core relay, splice", "relay", "raw"),
    ("core relay, erased copy", "relay", "raw"),
]
RELAY_MODE = {"core relay, splice": "splice", "core relay, erased copy": "copy"}
# The limit of a two-hop relay here: the throughput the engine's raw listener is held to.
LIMIT_LABEL = "splice forwarder, 1 MiB pipes"
LIMIT_SUBJECTS = [(LIMIT_LABEL, "splice", "raw")]
ENGINE_KIND = {"socks5": "socks5", "connect": "http", "raw": "raw"}
OURS = (None, "engine", "relay")
PEER_START = {"microsocks": start_microsocks, "dante": start_dante, "tinyproxy": start_tinyproxy}


class Outcome:
    def __init__(self, value=None, note="", failed=False, extra=None, detail=""):
        self.value = value
        self.note = note
        self.detail = detail or note
        self.failed = failed
        self.extra = extra or {}


def failure(label, error):
    """The row says failed; the details go to standard error with the child's log."""
    print(f"{label} failed: {error}", file=sys.stderr)
    first = str(error).splitlines()[0]
    return Outcome(note="failed", detail=f"failed: {first}", failed=True)


def start_subject(procs, label, who, via, origin_port):
    """Starts what serves one subject; returns (process or None, port the client dials)."""
    if who is None:
        return None, origin_port
    if who == "relay":
        process = start_relay_forward(procs, RELAY_MODE[label], origin_port)
        return process, process.port
    if who == "splice":
        process = start_splice_forward(procs, origin_port)
        return process, process.port
    if who == "engine":
        process, address = start_engine(procs, engine_toml(ENGINE_KIND[via], target_port=origin_port))
        return process, port_of(address)
    if who == "haproxy":
        process = start_haproxy(procs, origin_port)
    else:
        process = PEER_START[who](procs)
    return process, process.port


def measure_subjects(procs, origin_port, measure, strict_engine=(), subjects=SUBJECTS):
    """Runs `measure(label, via, port)` for every subject, each served alone, and stops it after.

    An engine listener that refuses to start reads n/a, unless its kind is in `strict_engine`;
    any other failure is recorded as failed."""
    results = {}
    for label, who, via in subjects:
        try:
            process, port = start_subject(procs, label, who, via, origin_port)
        except Unsupported as e:
            first = str(e).splitlines()[0] if str(e) else "refused"
            print(f"{label}: the engine refused to start: {e}", file=sys.stderr)
            results[label] = Outcome(note="n/a (not supported yet)", detail=f"the engine refused to start: {first}",
                                     failed=via in strict_engine)
            continue
        except Broken as e:
            results[label] = failure(label, e)
            continue
        try:
            results[label] = measure(label, via, port)
            if process is not None:
                process.check_alive()
        except Broken as e:
            results[label] = failure(label, e)
        finally:
            if process is not None:
                procs.stop(process)
        print(f"  {label}: {results[label].note or results[label].value}", file=sys.stderr, flush=True)
    return results


def engine_label(via):
    return next(label for label, who, v in SUBJECTS if who == "engine" and v == via)


def ratio_rows(results, fmt, extra_columns=(), subjects=SUBJECTS):
    """Rows of label, value, ratio to direct, and for a peer the engine's value over the peer's."""
    direct = results["direct"].value
    rows = []
    for label, who, via in subjects:
        r = results[label]
        if r.value is None:
            rows.append([label, r.note, "-", "-", *("-" for _ in extra_columns)])
            continue
        versus = "-"
        if who not in OURS:
            versus = ratio(results[engine_label(via)].value, r.value)
        rows.append([label, fmt(r.value), ratio(r.value, direct), versus, *(r.extra.get(c, "-") for c in extra_columns)])
    return rows


def target_notes(results, min_of_direct=None, min_of_limit=None, min_of_haproxy=None):
    """One line per target the engine is held to: at least `min_of_direct` of the direct path,
    `min_of_limit` of the splice forwarder (raw) and `min_of_haproxy` times haproxy (raw), when
    given, and ahead of every peer doing the same job."""
    notes = []
    direct = results["direct"].value
    limit = results[LIMIT_LABEL].value if LIMIT_LABEL in results else None
    for via in ("socks5", "connect", "raw"):
        label = engine_label(via)
        mine = results[label].value
        if mine is None:
            notes.append(f"- {label}: no measurement ({results[label].detail})")
            continue
        parts = []
        if min_of_direct is not None and direct:
            share = mine / direct
            verdict = "met" if share >= min_of_direct else "SHORT"
            parts.append(f"{share:.2f} of direct (target {min_of_direct:.2f}: {verdict})")
        if min_of_limit is not None and via == "raw" and limit:
            share = mine / limit
            verdict = "met" if share >= min_of_limit else "SHORT"
            parts.append(f"{share:.2f} of the {LIMIT_LABEL} (target {min_of_limit:.2f}: {verdict})")
        if min_of_haproxy is not None and via == "raw" and results["haproxy tcp"].value:
            share = mine / results["haproxy tcp"].value
            verdict = "met" if share >= min_of_haproxy else "SHORT"
            parts.append(f"{share:.2f}x haproxy tcp (target {min_of_haproxy:.2f}x: {verdict})")
        for peer, who, v in SUBJECTS:
            if v != via or who in OURS:
                continue
            theirs = results[peer].value
            if theirs is None:
                parts.append(f"{peer}: no measurement")
            else:
                verdict = "ahead" if mine > theirs else "BEHIND"
                parts.append(f"{mine / theirs:.2f}x {peer} ({verdict})")
        notes.append(f"- {label}: " + "; ".join(parts))
    return notes


# ---- output ----------------------------------------------------------------------------------------

def machine():
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = ""
    try:
        kib = int(Path("/proc/meminfo").read_text().split()[1])
        memory = f", {kib / (1 << 20):.0f} GiB memory"
    except (OSError, ValueError, IndexError):
        pass
    return f"{os.cpu_count()} CPUs ({model}){memory}, Linux {platform.release()}"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def print_table(title, headers, rows, notes=()):
    """A Markdown table: readable in a terminal, pasted as is into the README."""
    cells = [[str(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) if cells else len(h) for i, h in enumerate(headers)]

    def line(values):
        return "| " + " | ".join(v.ljust(w) for v, w in zip(values, widths)) + " |"

    print(f"\n{title}\n")
    print(line(headers))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in cells:
        print(line(row))
    if notes:
        print("\n" + "\n".join(notes))
    print(f"\nmachine: {machine()}")
    sys.stdout.flush()


SHARED_NETWORK_NOTE = ("Ran on the machine's own loopback: no private network namespace could be made, so the "
                       "closed connections' TIME_WAIT sockets took local ports from other programs.")


def print_verdict(title, headers, rows, problems, notes=(), private=True):
    """The table of a run that passes or fails, with every problem under it; the exit status."""
    lines = [f"Result: {'PASS' if not problems else 'FAIL'}", *(f"- {p}" for p in problems), *notes]
    if not private:
        lines.append(SHARED_NETWORK_NOTE)
    print_table(title, headers, rows, lines)
    return 1 if problems else 0


def median(values):
    return statistics.median(values) if values else None


def cpu_times(pid):
    """User and system time of a process so far, all its threads, in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def cpu_seconds(pid):
    """User plus system time of a process so far, all its threads."""
    return sum(cpu_times(pid))


def workdir():
    """A scratch folder on tmpfs when there is one, so served files live in memory."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    return tempfile.TemporaryDirectory(prefix="oxbrow-bench-", dir=base)


def main_guard(run):
    """Runs a benchmark's body and turns Broken into a message and exit status 1."""
    raise_fd_limit()
    try:
        return run()
    except Broken as e:
        print(f"benchmark broken: {e}", file=sys.stderr)
        return 1


def download_main(doc, run, default_mib):
    """The command line of a one-download benchmark (--smoke, --size-mib, --repeat), then its run."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks that everything still works")
    parser.add_argument("--size-mib", type=int, default=default_mib, help=f"download size (default {default_mib} MiB)")
    parser.add_argument("--repeat", type=int, default=3, help="downloads per path; the median is shown")
    args = parser.parse_args()
    return main_guard(lambda: run(args))
