#!/usr/bin/python3
"""Soak: many concurrent SOCKS5 tunnels through the engine for a long time, each with random
sizes both ways and bytes sent after a half-close by either side, one tunnel after another on
every client (see `soak` in bench/loadgen/loadgen.cpp for the exchange).
Every byte is checked at the far end it reaches; the run passes when no tunnel failed, the bytes
each side sent are the bytes the other received, and the engine's descriptors and memory stay flat
(descriptors back to where they were once the load stops, but for the idle pipes its workers
keep for their next tunnels, eight at most each).

The engine holds two sockets per tunnel and, once a direction has carried a byte by splice(2),
that direction's pipe (two more descriptors): a busy tunnel takes up to six. When the engine's
descriptor limit cannot hold the tunnels asked for, the script runs as many as fit and says so.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)
from idle_memory import Server, descriptor_problems, pipe_descriptors, status_kib, steady_descriptors  # noqa: E402

MIB = 1 << 20
DESCRIPTORS_PER_BUSY_TUNNEL = 6
SPARE_DESCRIPTORS = 256
# Growth between the second and the last third of the run that still counts as flat.
FLAT_MEMORY_SHARE = 0.10
FLAT_MEMORY_KIB = 32 * 1024


def tunnels_that_fit(server, asked):
    room = server.descriptor_limit() - server.descriptors() - SPARE_DESCRIPTORS
    return min(asked, max(1, room // DESCRIPTORS_PER_BUSY_TUNNEL))


def sample(server, started, report):
    heap = common.engine_command(server.process, "memory")
    return {
        "t": time.monotonic() - started,
        "fds": server.descriptors(),
        "rss_kib": status_kib(server.process.pid, "VmRSS"),
        "heap_kib": heap["heap_in_use"] / 1024,
        "tunnels": report["tunnels"],
        "failed": report["failed"],
    }


def thirds_growth(samples, key):
    """Mean of `key` over the last third of the samples minus that over the middle third."""
    n = len(samples) // 3
    if n == 0:
        return 0.0, 0.0
    middle = [s[key] for s in samples[n:2 * n]]
    last = [s[key] for s in samples[2 * n:]]
    mean_middle = sum(middle) / len(middle)
    return sum(last) / len(last) - mean_middle, mean_middle


def verdicts(samples, before, after, problems):
    """The heap in use must stay flat; the resident size is reported beside it, since the
    allocator keeps freed memory for reuse and that is no growth of the engine's own."""
    growth, middle = thirds_growth(samples, "heap_kib")
    allowed = max(FLAT_MEMORY_KIB, FLAT_MEMORY_SHARE * middle)
    if growth > allowed:
        problems.append(f"the heap in use grew by {growth / 1024:,.1f} MiB between the middle and the last third "
                        "of the run")
    problems += descriptor_problems(before, after)
    return growth


def run(args):
    clients = 200 if args.smoke else args.tunnels
    seconds = 5 if args.smoke else args.seconds
    max_size = 256 * 1024 if args.smoke else args.max_size
    every = 1 if args.smoke else args.report
    common.build_loadgen()
    private = common.private_network()
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        origin, origin_port = common.start_soak_origin(procs, max_size)
        process, address = common.start_engine(procs, common.engine_toml("socks5", connection_limit=clients + 1000))
        server = Server(process, common.port_of(address), single=True)
        limit = server.descriptor_limit()
        fitting = tunnels_that_fit(server, clients)
        # Every worker's event loop opens its descriptors with its first connection: a short
        # run first, so that the baseline has them.
        warm = common.run_soak(procs, server.port, origin_port, min(fitting, 256), 2, max_size, report=1)
        before_fds = steady_descriptors(server)
        before_pipes = pipe_descriptors(server)
        before_rss = status_kib(process.pid, "VmRSS")
        before_heap = common.engine_command(process, "memory")["heap_in_use"] / 1024
        started = time.monotonic()
        samples = []

        def on_report(report):
            process.check_alive()
            samples.append(sample(server, started, report))
            print(f"  {samples[-1]['t']:6.0f} s: {report['tunnels']:,} tunnels done, {report['failed']} failed, "
                  f"{samples[-1]['fds']:,} fds, heap {samples[-1]['heap_kib'] / 1024:,.1f} MiB, "
                  f"RSS {samples[-1]['rss_kib'] / 1024:,.1f} MiB {report['first_error']}",
                  file=sys.stderr, flush=True)

        final = common.run_soak(procs, server.port, origin_port, fitting, seconds, max_size, report=every,
                                on_report=on_report)
        counts = common.stop_soak_origin(procs, origin)
        after_fds = steady_descriptors(server, timeout=30)
        after_pipes = pipe_descriptors(server)
        after_rss = status_kib(process.pid, "VmRSS")
        after_heap = common.engine_command(process, "memory")["heap_in_use"] / 1024

    problems = common.soak_accounting([warm, final], counts)
    growth = verdicts(samples[:-1], (before_fds, before_pipes), (after_fds, after_pipes), problems)
    rss_growth, _ = thirds_growth(samples[:-1], "rss_kib")
    busy = samples[:-1] or samples
    rows = [[
        f"{fitting:,}", f"{seconds:,.0f}", f"{final['tunnels']:,}", f"{final['failed']:,}",
        f"{(final['upload_sent'] + final['download_received']) / MIB:,.0f}",
        f"{before_fds} / {max(s['fds'] for s in busy):,} / {after_fds}",
        f"{before_heap / 1024:,.1f} / {max(s['heap_kib'] for s in busy) / 1024:,.1f} / {after_heap / 1024:,.1f}",
        f"{growth / 1024:+,.1f}",
        f"{before_rss / 1024:,.1f} / {max(s['rss_kib'] for s in busy) / 1024:,.1f} / {after_rss / 1024:,.1f}",
        f"{rss_growth / 1024:+,.1f}",
    ]]
    notes = []
    if fitting < clients:
        notes.append(f"{fitting:,} concurrent tunnels instead of {clients:,}: the engine's descriptor limit "
                     f"({limit:,}) holds no more at {DESCRIPTORS_PER_BUSY_TUNNEL} per busy tunnel.")
    return common.print_verdict(
        f"Soak: SOCKS5 tunnels with random sizes up to {max_size / MIB:,.2f} MiB and bytes after half-closes, "
        "every byte checked",
        ["concurrent", "seconds", "tunnels done", "failed", "MiB checked", "fds before / peak / after",
         "heap MiB before / peak / after", "heap growth, last third", "RSS MiB before / peak / after",
         "RSS growth, last third"],
        rows, problems, notes, private=private)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="200 tunnels for 5 s: checks that everything works")
    parser.add_argument("--tunnels", type=int, default=10000, help="concurrent tunnels (default 10000)")
    parser.add_argument("--seconds", type=float, default=600, help="how long the load runs (default 600)")
    parser.add_argument("--max-size", type=int, default=MIB, help="largest transfer one way, bytes (default 1 MiB)")
    parser.add_argument("--report", type=float, default=10, help="seconds between samples (default 10)")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
