#!/usr/bin/python3
"""Reload under load: the engine's configuration is reloaded every second while SOCKS5 tunnels
with large random transfers run through it, so that every reload lands on open tunnels. The
reloads alternate between two documents whose routing differs (a rule for a host the tunnels
never name), each a new generation. The run passes when every reload was applied, no tunnel
failed, every byte sent arrived unchanged, and the engine's descriptors are back where they
were once the load stops.
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)
from idle_memory import Server, steady_descriptors  # noqa: E402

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


def run(args):
    clients = 50 if args.smoke else args.tunnels
    seconds = 5 if args.smoke else args.seconds
    max_size = MIB if args.smoke else args.max_size
    common.build_loadgen()
    private = common.private_network()
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        origin, origin_port = common.start_soak_origin(procs, max_size)
        base = common.engine_toml("socks5", connection_limit=clients + 1000)
        process, address = common.start_engine(procs, base)
        server = Server(process, common.port_of(address), single=True)
        # The workers' event loops open their descriptors with their first connections.
        warm = common.run_soak(procs, server.port, origin_port, min(clients, 256), 2, max_size, report=1)
        before_fds = steady_descriptors(server)
        reloader = Reloader(process, reload_documents(procs.workdir, base), args.interval)
        reloader.start()
        final = common.run_soak(procs, server.port, origin_port, clients, seconds, max_size, report=5,
                                on_report=lambda r: print(f"  {r['tunnels']:,} tunnels done, {r['failed']} failed, "
                                                          f"{len(reloader.generations)} reloads", file=sys.stderr,
                                                          flush=True))
        reloader.stopped.set()
        reloader.join()
        counts = common.stop_soak_origin(procs, origin)
        after_fds = steady_descriptors(server, timeout=30)
        process.check_alive()

    problems = common.soak_accounting([warm, final], counts)
    if reloader.error:
        problems.append(f"a reload failed: {reloader.error}")
    expected = list(range(1, len(reloader.generations) + 1))
    if reloader.generations != expected:
        problems.append(f"generations {reloader.generations[:5]}... where 1 to {len(expected)} were expected")
    if after_fds > before_fds + 4:
        problems.append(f"{after_fds - before_fds} descriptors more after the run than before it")
    during = reloader.open_at_reload or [0]
    rows = [[
        f"{clients:,}", f"{seconds:,.0f}", f"{len(reloader.generations):,}",
        f"{min(during):,} / {max(during):,}", f"{final['tunnels']:,}", f"{final['failed']:,}",
        f"{(final['upload_sent'] + final['download_received']) / MIB:,.0f}", f"{before_fds} / {after_fds}",
    ]]
    return common.print_verdict(
        f"Reload every {args.interval:g} s under load: SOCKS5 tunnels with random sizes up to {max_size / MIB:,.0f} MiB",
        ["concurrent", "seconds", "reloads applied", "open at a reload (min / max)", "tunnels done", "failed",
         "MiB checked", "engine fds before / after"],
        rows, problems, private=private)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="50 tunnels for 5 s: checks that everything works")
    parser.add_argument("--tunnels", type=int, default=1000, help="concurrent tunnels (default 1000)")
    parser.add_argument("--seconds", type=float, default=120, help="how long the load runs (default 120)")
    parser.add_argument("--max-size", type=int, default=16 * MIB, help="largest transfer one way, bytes (default 16 MiB)")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between reloads (default 1)")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
