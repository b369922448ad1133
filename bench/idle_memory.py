#!/usr/bin/python3
"""Memory per idle connection: the resident memory that idle tunnels (handshake done, no byte
relayed since) add to the process that serves them, divided by their number.

The engine runs in a child interpreter of its own and its VmRSS is read from /proc; microsocks
and dante serve the same SOCKS5 tunnels for reference (dante forks, so its processes' Pss is
summed). The engine's Shadowsocks, Trojan and WebSocket listeners serve tunnels opened through
ss-local, the trojan program's client and python3-websockets; only the engine is measured. The
WebSocket upstream row is an engine whose SOCKS5 tunnels go through a WebSocket hop to a second
engine's WebSocket listener; only the first is measured.
Before the baseline, a batch of tunnels is opened and closed so that one-time costs (thread
caches, allocator arenas) are not charged to the tunnels; that batch also tells how many
descriptors a tunnel takes, and the count is lowered to what the descriptor limit allows.
"""

import argparse
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)
import shadowsocks  # noqa: E402
import trojan  # noqa: E402

KIB = 1024
TARGET_KIB = 16
TARGET_FDS = 2
# Descriptors kept free in the server for its own use (listeners, logs, the event loops).
SPARE_DESCRIPTORS = 64


def pids_of_group(pgid):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid:
            pids.append(int(entry))
    return pids


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise common.Broken(f"no {key} in /proc/{pid}/status")


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Server:
    """What serves the tunnels: one process (VmRSS, as the engine) or a forking group (Pss summed).
    Tunnels reach it through `via` ("socks5" or "raw" with the load generator, "websocket" with
    python3-websockets) on `port`, which a peer in front of it may own; through the load generator
    each sends `send` bytes once open."""

    def __init__(self, process, port, single, via="socks5", send=0):
        self.process = process
        self.port = port
        self.single = single
        self.via = via
        self.send = send

    def pids(self):
        return [self.process.pid] if self.single else pids_of_group(self.process.pid)

    def memory_kib(self):
        if self.single:
            return status_kib(self.process.pid, "VmRSS")
        return sum(pss_kib(p) for p in self.pids())

    def descriptors(self):
        total = 0
        for pid in self.pids():
            try:
                total += len(os.listdir(f"/proc/{pid}/fd"))
            except OSError:
                pass
        return total

    def descriptor_limit(self):
        with open(f"/proc/{self.process.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        raise common.Broken("no descriptor limit in /proc/<pid>/limits")


async def hold_websockets(url, count, parallel=64):
    """Opens `count` WebSocket tunnels to `url`, reports like the load generator's idle mode, and
    holds them, without a ping, until standard input closes."""
    import websockets

    opened, failures = [], []
    todo = iter(range(count))

    async def worker():
        for _ in todo:
            try:
                opened.append(await asyncio.wait_for(websockets.connect(url, ping_interval=None, max_size=None), 10))
            except Exception as error:  # noqa: BLE001 (every failure is counted and the first one shown)
                failures.append(repr(error))

    await asyncio.gather(*(worker() for _ in range(parallel)))
    print(json.dumps({"opened": len(opened), "failed": len(failures), "first_error": failures[0] if failures else ""}),
          flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


def open_tunnels(procs, server, origin_port, count):
    """Opens `count` tunnels through the server; returns the process that holds them."""
    if server.via == "websocket":
        holder = procs.start("websocket idle", [sys.executable, os.path.abspath(__file__), "--hold-websockets",
                                                f"ws://127.0.0.1:{server.port}/", "--tunnels", count],
                             stdin=True, stdout=True)
    else:
        holder = procs.start("loadgen idle", [common.LOADGEN, "idle", "--via", server.via,
                                              "--proxy", f"127.0.0.1:{server.port}",
                                              "--target", f"127.0.0.1:{origin_port}", "--count", count,
                                              "--send", server.send],
                             stdin=True, stdout=True)
    report = json.loads(holder.read_line(max(60, count / 50)))
    if report["failed"]:
        procs.stop(holder)
        raise common.Broken(f"{report['failed']} of {count} tunnels failed, first: {report['first_error']}")
    return holder


def steady_descriptors(server, timeout=5.0):
    """The server's descriptor count once it has not moved for a third of a second."""
    deadline = time.monotonic() + timeout
    last, since = server.descriptors(), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < 0.33:
        time.sleep(0.03)
        now = server.descriptors()
        if now != last:
            last, since = now, time.monotonic()
    return last


# Idle splice pipes a worker thread keeps for its next tunnels, at most (two descriptors each):
# how many a run leaves behind depends on how the last tunnels of each thread ended.
PIPES_KEPT_PER_WORKER = 8


def pipe_descriptors(server):
    """How many of a single-process server's descriptors are pipes."""
    pid = server.process.pid
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:")
        except OSError:
            pass
    return count


def descriptor_problems(before, after):
    """What a run left behind, from (descriptors, of which pipes) before and after it: every
    descriptor but the pipes back to its count, and the pipes within what the workers keep."""
    problems = []
    others = (after[0] - after[1]) - (before[0] - before[1])
    if others > 4:
        problems.append(f"{others} descriptors other than pipes more after the run than before it")
    kept = 2 * PIPES_KEPT_PER_WORKER * (os.cpu_count() or 1)
    if after[1] > before[1] + kept:
        problems.append(f"{after[1] - before[1]} pipe descriptors more after the run than before it, more than "
                        f"the {kept} the workers' idle pipes may hold")
    return problems


def settle(server, timeout=10.0):
    """The server's memory once its descriptors and then its memory have stopped moving."""
    steady_descriptors(server)
    deadline = time.monotonic() + timeout
    last = server.memory_kib()
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = server.memory_kib()
        if abs(now - last) <= 64:
            return now
        last = now
    return last


def measure(procs, server, origin_port, count, probe):
    # The warm-up batch: one-time costs, and descriptors per tunnel. Counted from a steady count:
    # a server just started may still hold descriptors of its own start-up for a moment.
    idle_fds = steady_descriptors(server)
    holder = open_tunnels(procs, server, origin_port, probe)
    per_tunnel_fds = max(1.0, (steady_descriptors(server) - idle_fds) / probe)
    procs.stop(holder)
    before = settle(server)
    base_fds = server.descriptors()

    # A forking server spreads its tunnels over processes, each with a limit of its own.
    fits = int((server.descriptor_limit() - base_fds - SPARE_DESCRIPTORS) / per_tunnel_fds) if server.single else count
    tunnels = min(count, fits)
    if tunnels < probe:
        raise common.Broken(f"the descriptor limit allows only {fits} tunnels")
    holder = open_tunnels(procs, server, origin_port, tunnels)
    try:
        after = settle(server)
        server.process.check_alive()
    finally:
        procs.stop(holder)
    return common.Outcome((after - before) / tunnels, extra={
        "count": tunnels,
        "fds_value": per_tunnel_fds,
        "tunnels": f"{tunnels:,}",
        "before": f"{before / KIB:,.1f}",
        "after": f"{after / KIB:,.1f}",
        "fds": f"{per_tunnel_fds:.1f}",
        "limited": tunnels < count,
    })


SERVERS = [
    ("engine socks5", "engine"),
    ("microsocks socks5", "microsocks"),
    ("dante socks5", "dante"),
    ("engine shadowsocks", "engine shadowsocks"),
    ("engine trojan", "engine trojan"),
    ("engine websocket", "engine websocket"),
    ("engine ws upstream", "engine ws-upstream"),
]
# The tunnels of a listener that a peer fronts: the peer holds two descriptors a tunnel too, under
# the same limit, and the memory is per tunnel either way.
FRONTED_TUNNELS = 4000
# What each tunnel of the WebSocket upstream row sends before it goes idle: a relay buffer.
WS_UPSTREAM_SEND = 64 * KIB
# An idle tunnel of a decorated listener holds at most this many times an idle SOCKS5 tunnel.
DECORATED_FACTOR = 2


def engine_listener(kind, origin_port, limit, tls=None):
    """The engine's listener of `kind` for the decorated rows, taking `limit` connections at once,
    its connections going direct (the WebSocket tunnels to the origin)."""
    if kind == "websocket":
        return common.engine_toml("websocket", target_port=origin_port, connection_limit=limit)
    if kind == "shadowsocks":
        text = shadowsocks.engine_listener(shadowsocks.METHODS[0])
    else:
        text = trojan.engine_trojan_listener(*tls, origin_port)
    return with_connection_limit(text, kind, limit)


def with_connection_limit(text, kind, limit):
    """The document `text` whose listener of `kind` takes `limit` connections at once."""
    line = f'protocols = ["{kind}"]\n'
    return text.replace(line, f"{line}connection_limit = {limit}\n", 1)


def start_ws_upstream(procs, origin_port, count):
    """An engine whose SOCKS5 tunnels go through a WebSocket hop to a second engine's WebSocket
    listener, which takes them to the origin; the first is the one measured. Each tunnel sends a
    relay buffer's worth (64 KiB) before it goes idle, so that whatever buffer the hop writes
    its messages through has been filled once, as a tunnel's first bulk transfer fills it."""
    _, back_address = common.start_engine(procs, engine_listener("websocket", origin_port, count + 1000),
                                          "engine-ws-back")
    front = common.engine_via_upstream("ws", f"ws://127.0.0.1:{common.port_of(back_address)}")
    process, address = common.start_engine(procs, with_connection_limit(front, "socks5", count + 1000),
                                           "engine-ws-upstream")
    return Server(process, common.port_of(address), single=True, send=WS_UPSTREAM_SEND)


def start_decorated(procs, kind, origin_port, count):
    """The engine's listener of `kind` and, in front of it, the peer the tunnels go through."""
    if kind == "ws-upstream":
        return start_ws_upstream(procs, origin_port, count)
    tls = trojan.certificate(procs.workdir) if kind == "trojan" else None
    process, address = common.start_engine(procs, engine_listener(kind, origin_port, count + 1000, tls),
                                           f"engine-{kind}")
    port = common.port_of(address)
    if kind == "shadowsocks":
        local = shadowsocks.start_ss_local(procs, shadowsocks.METHODS[0], port)
        return Server(process, local.port, single=True)
    if kind == "trojan":
        return Server(process, trojan.trojan_client(procs, "trojan-client", port, tls[0]), single=True)
    return Server(process, port, single=True, via="websocket")


def start_server(procs, label, who, count, origin_port):
    if who == "relay":
        process = common.start_relay_forward(procs, common.RELAY_MODE[label], origin_port)
        return Server(process, process.port, single=True, via="raw")
    if who == "engine":
        process, address = common.start_engine(procs, common.engine_toml("socks5", connection_limit=count + 1000))
        return Server(process, common.port_of(address), single=True)
    if who.startswith("engine "):
        return start_decorated(procs, who.split()[1], origin_port, count)
    process = common.PEER_START[who](procs)
    return Server(process, process.port, single=who != "dante")


def run(args):
    count = 200 if args.smoke else args.tunnels
    probe = 20 if args.smoke else 256
    common.build_loadgen()
    results = {}
    servers = SERVERS
    if args.relay:
        common.build_relay_forward()
        servers = servers + [(label, who) for label, who, _ in common.RELAY_SUBJECTS]
    common.raise_fd_limit()
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        origin_port = common.start_loadgen_server(procs, "hold", threads=1)
        for label, who in servers:
            try:
                server = start_server(procs, label, who, count, origin_port)
            except common.Unsupported as e:
                print(f"{label}: the engine refused to start: {e}", file=sys.stderr)
                results[label] = common.Outcome(note="n/a (not supported yet)", failed=args.smoke)
                continue
            except common.Broken as e:
                results[label] = common.failure(label, e)
                continue
            try:
                asked = min(count, FRONTED_TUNNELS) if who.startswith("engine ") else count
                results[label] = measure(procs, server, origin_port, asked, probe)
            except common.Broken as e:
                results[label] = common.failure(label, e)
            finally:
                for process in list(procs.children):
                    if process is server.process or process.name in ("ss-local", "trojan-client", "engine-ws-back"):
                        procs.stop(process)
            print(f"  {label}: {results[label].note or results[label].value}", file=sys.stderr, flush=True)

    rows = []
    for label, _ in servers:
        r = results[label]
        if r.value is None:
            rows.append([label, r.note, "-", "-", "-", "-"])
            continue
        e = r.extra
        rows.append([label, e["tunnels"], e["before"], e["after"], f"{r.value:,.1f}", e["fds"]])
    notes = []
    engine = results["engine socks5"]
    if engine.value is not None:
        e = engine.extra
        memory = "met" if engine.value <= TARGET_KIB else "SHORT"
        fds = "met" if e["fds_value"] <= TARGET_FDS + 0.05 else "SHORT"
        held = "met" if e["count"] >= count else "SHORT"
        notes.append(f"Targets: at most {TARGET_KIB} KiB per idle tunnel in the engine: {engine.value:,.1f} KiB ({memory}); "
                     f"at most {TARGET_FDS} descriptors each: {e['fds_value']:.1f} ({fds}); "
                     f"{count:,} tunnels under the descriptor limit: {e['count']:,} ({held})")
    if engine.value is not None:
        for label, who in servers:
            r = results[label]
            if who.startswith("engine ") and r.value is not None:
                verdict = "met" if r.value <= DECORATED_FACTOR * engine.value else "SHORT"
                notes.append(f"{label}: at most {DECORATED_FACTOR} times an idle SOCKS5 tunnel "
                             f"({DECORATED_FACTOR * engine.value:,.1f} KiB): {r.value:,.1f} KiB ({verdict})")
    notes.append(f"The Shadowsocks ({shadowsocks.METHODS[0]}), Trojan and WebSocket rows open at most "
                 f"{FRONTED_TUNNELS:,} tunnels, through ss-local, the trojan program's client and "
                 f"python3-websockets; only the engine's memory is counted. The WebSocket upstream row "
                 f"opens as many SOCKS5 tunnels through a WebSocket hop to a second engine's WebSocket "
                 f"listener, whose memory is not counted, each sending {WS_UPSTREAM_SEND // KIB} KiB before it goes idle.")
    if any(r.extra.get("limited") for r in results.values()):
        notes.append(f"Fewer than {count:,} tunnels where the process's descriptor limit "
                     f"({os.sysconf('SC_OPEN_MAX'):,} here) would not hold them all; the memory is per tunnel.")
    common.print_table(
        f"Memory per idle tunnel ({count:,} asked; VmRSS, for dante the Pss of its processes)",
        ["server", "tunnels", "MiB before", "MiB with tunnels", "KiB per tunnel", "fds per tunnel"],
        rows,
        notes,
    )
    return 1 if any(r.failed for r in results.values()) else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="a few hundred tunnels: checks that everything works")
    parser.add_argument("--tunnels", type=int, default=10000, help="idle tunnels to open (default 10000)")
    parser.add_argument("--relay", action="store_true",
                        help="also the core relay alone (bench/relay, plain connections to its fixed target)")
    parser.add_argument("--hold-websockets", metavar="URL", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hold_websockets:
        asyncio.run(hold_websockets(args.hold_websockets, args.tunnels))
        return 0
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
