#!/usr/bin/python3
"""Reload under load: the engine's configuration is reloaded every second while SOCKS5 tunnels
with large random transfers run through it, so that every reload lands on open tunnels. The
reloads alternate between two documents whose routing differs (a rule for a host the tunnels
never name), each a new generation. The run passes when every reload was applied, no tunnel
failed, every byte sent arrived unchanged, and the engine's descriptors are back where they
were once the load stops (but for the idle pipes its workers keep, eight at most each).

With --drain the service is stopped instead, with a drain time (`shutdown_grace`), as the
clients stop opening tunnels: the tunnels still open then must all finish whole within it.
"""

import argparse
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)
from idle_memory import Server, descriptor_problems, pipe_descriptors, steady_descriptors  # noqa: E402

MIB = 1 << 20


def reload_documents(workdir, base):
    """The two documents reloads alternate between: the service as started, and with one rule."""
    plain = workdir / "reload-a.toml"
    plain.write_text(base)
    ruled = workdir / "reload-b.toml"
    ruled.write_text(base.replace("[routing]", '[[rules]]\nid = "never"\nhost_exact = "never.invalid"\n'
                                               'reject = "blocked"\n\n[routing]'))
    return [plain, ruled]


class Reloader(threading.Thread):
    """Reloads every `interval` seconds until stopped, noting each outcome and how many
    connections were open as it was applied."""

    def __init__(self, process, documents, interval):
        super().__init__(daemon=True)
        self.process = process
        self.documents = documents
        self.interval = interval
        self.stopped = threading.Event()
        self.generations = []
        self.open_at_reload = []
        self.error = None

    def run(self):
        try:
            while not self.stopped.wait(self.interval):
                document = self.documents[len(self.generations) % len(self.documents)]
                answer = common.engine_command(self.process, f"reload {document}")
                self.generations.append(answer["generation"])
                status = common.engine_command(self.process, "status")["status"]
                self.open_at_reload.append(status["active_connections"])
        except common.Broken as e:
            self.error = str(e)


class Stopper(threading.Thread):
    """At `at` (a monotonic time), stops the reloads, notes how many tunnels are open, then stops
    the service by closing its host's standard input and times the drain until it has exited."""

    def __init__(self, process, reloader, at, grace):
        super().__init__(daemon=True)
        self.process = process
        self.reloader = reloader
        self.at = at
        self.grace = grace
        self.open_at_stop = None
        self.drain_seconds = None
        self.error = None

    def run(self):
        time.sleep(max(0.0, self.at - time.monotonic()))
        self.reloader.stopped.set()
        self.reloader.join()
        try:
            self.open_at_stop = common.engine_command(self.process, "status")["status"]["active_connections"]
            started = time.monotonic()
            self.process.popen.stdin.close()
            self.process.popen.wait(timeout=self.grace + 30)
            self.drain_seconds = time.monotonic() - started
        except (common.Broken, subprocess.TimeoutExpired) as e:
            self.error = str(e)


def drain_phase(procs, process, address, origin, origin_port, reloader, args):
    """Tunnels and reloads until the clients' deadline, then the stop: its verdict's parts."""
    clients, seconds, max_size = args.load
    reloader.start()
    soak = common.start_soak(procs, common.port_of(address), origin_port, clients, seconds, max_size)
    # A second after the clients' deadline (counted from a moment before they started): every
    # tunnel still open was opened before it, and none is opened after it.
    stopper = Stopper(process, reloader, time.monotonic() + seconds + 1, args.grace)
    stopper.start()
    final = None
    for final in common.soak_reports(soak, seconds, 5):
        print(f"  {final['tunnels']:,} tunnels done, {final['failed']} failed", file=sys.stderr, flush=True)
    procs.stop(soak)
    stopper.join()
    counts = common.stop_soak_origin(procs, origin)

    problems = common.soak_accounting([final], counts)
    if stopper.error:
        problems.append(f"the stop failed: {stopper.error}")
    elif stopper.drain_seconds > args.grace:
        problems.append(f"the drain took {stopper.drain_seconds:.1f} s, more than its {args.grace:g} s")
    notes = []
    if not stopper.open_at_stop:
        # A smoke run's small transfers are often all over by then.
        (notes if args.smoke else problems).append("no tunnel was open when the service was stopped: "
                                                   "the drain was not tried")
    rows = [[
        f"{clients:,}", f"{seconds:,.0f}", f"{len(reloader.generations):,}", f"{stopper.open_at_stop or 0:,}",
        f"{args.grace:g}", f"{stopper.drain_seconds or 0:.1f}", f"{final['tunnels']:,}", f"{final['failed']:,}",
        f"{(final['upload_sent'] + final['download_received']) / MIB:,.0f}",
    ]]
    title = (f"Stop with a drain under load: SOCKS5 tunnels with random sizes up to {max_size / MIB:,.0f} MiB, "
             f"reloads every {args.interval:g} s until the stop")
    headers = ["concurrent", "seconds", "reloads applied", "open at the stop", "drain time s", "drain took s",
               "tunnels done", "failed", "MiB checked"]
    return title, headers, rows, problems, notes


def reload_phase(procs, process, address, origin, origin_port, reloader, args):
    """A warm-up, then tunnels and reloads until the deadline, then the descriptors once the
    load has stopped: its verdict's parts."""
    clients, seconds, max_size = args.load
    server = Server(process, common.port_of(address), single=True)
    # The workers' event loops open their descriptors with their first connections.
    warm = common.run_soak(procs, server.port, origin_port, min(clients, 256), 2, max_size, report=1)
    before_fds = steady_descriptors(server)
    before_pipes = pipe_descriptors(server)
    reloader.start()
    final = common.run_soak(procs, server.port, origin_port, clients, seconds, max_size, report=5,
                            on_report=lambda r: print(f"  {r['tunnels']:,} tunnels done, {r['failed']} failed, "
                                                      f"{len(reloader.generations)} reloads", file=sys.stderr,
                                                      flush=True))
    reloader.stopped.set()
    reloader.join()
    counts = common.stop_soak_origin(procs, origin)
    after_fds = steady_descriptors(server, timeout=30)
    after_pipes = pipe_descriptors(server)
    process.check_alive()

    problems = common.soak_accounting([warm, final], counts)
    expected = list(range(1, len(reloader.generations) + 1))
    if reloader.generations != expected:
        problems.append(f"generations {reloader.generations[:5]}... where 1 to {len(expected)} were expected")
    problems += descriptor_problems((before_fds, before_pipes), (after_fds, after_pipes))
    during = reloader.open_at_reload or [0]
    rows = [[
        f"{clients:,}", f"{seconds:,.0f}", f"{len(reloader.generations):,}",
        f"{min(during):,} / {max(during):,}", f"{final['tunnels']:,}", f"{final['failed']:,}",
        f"{(final['upload_sent'] + final['download_received']) / MIB:,.0f}", f"{before_fds} / {after_fds}",
    ]]
    title = f"Reload every {args.interval:g} s under load: SOCKS5 tunnels with random sizes up to {max_size / MIB:,.0f} MiB"
    headers = ["concurrent", "seconds", "reloads applied", "open at a reload (min / max)", "tunnels done", "failed",
               "MiB checked", "engine fds before / after"]
    return title, headers, rows, problems, []


def run(args):
    args.load = (50, 5, MIB) if args.smoke else (args.tunnels, args.seconds, args.max_size)
    clients, _, max_size = args.load
    common.build_loadgen()
    private = common.private_network()
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        origin, origin_port = common.start_soak_origin(procs, max_size)
        base = common.engine_toml("socks5", connection_limit=clients + 1000)
        if args.drain:
            base = base.replace('shutdown_grace = "1s"', f'shutdown_grace = "{args.grace:g}s"')
        process, address = common.start_engine(procs, base)
        reloader = Reloader(process, reload_documents(procs.workdir, base), args.interval)
        phase = drain_phase if args.drain else reload_phase
        title, headers, rows, problems, notes = phase(procs, process, address, origin, origin_port, reloader, args)
    if reloader.error:
        problems.append(f"a reload failed: {reloader.error}")
    return common.print_verdict(title, headers, rows, problems, notes=notes, private=private)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="50 tunnels for 5 s: checks that everything works")
    parser.add_argument("--tunnels", type=int, default=1000, help="concurrent tunnels (default 1000)")
    parser.add_argument("--seconds", type=float, default=120, help="how long the load runs (default 120)")
    parser.add_argument("--max-size", type=int, default=16 * MIB, help="largest transfer one way, bytes (default 16 MiB)")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between reloads (default 1)")
    parser.add_argument("--drain", action="store_true",
                        help="stop the service as the load ends and check that its open tunnels finish whole")
    parser.add_argument("--grace", type=float, default=30, help="the drain time of --drain, seconds (default 30)")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
