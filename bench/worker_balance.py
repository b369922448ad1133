#!/usr/bin/python3
"""Tunnels opened one at a time on an idle service and then all used, against the same tunnels
each used from the moment it opens: 16 Shadowsocks tunnels (aes-128-gcm) to the engine's
Shadowsocks listener, opened 20 ms apart, each downloading without end from a loopback origin of
our load generator, measured once all of them download.

The tunnels come from a second engine: our load generator speaks SOCKS5 to it, and its
Shadowsocks hop opens each tunnel to the listener measured. That client takes its connections on
a socket per worker (`reuse_port`), so the kernel spreads them by their addresses whatever the
wake order, and it moves several times what ss-local can (one ss-local process seals about
150 MiB/s of aes-128-gcm on this machine, which would bound every row).

Idle-first: every tunnel waits until the last one is open, then all download at once; while they
open, the engine's workers are idle, so the wake order alone decides where each lands. Staggered:
each tunnel starts its download as it opens, so the workers that already carry one are busy when
the next arrives. The two runs alternate, and the ratio of their medians shows whether tunnels
opened in a row end up on as many workers as tunnels that are busy from the start. Also shown:
how many of the listener's workers carried the downloads, and how many tunnels' worth of CPU the
busiest of them spent.
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)
import shadowsocks  # noqa: E402

METHOD = "aes-128-gcm"
STARTS = [
    ("idle-first", "together", "all at once, once the last is open"),
    ("staggered", "at-open", "each from the moment it opens"),
]
TARGET = 0.85
WORKER_THREAD = "oxbrow-supervis"


def worker_cpu(pid):
    """CPU seconds so far of each of the engine's worker threads, by thread id."""
    tick = os.sysconf("SC_CLK_TCK")
    times = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            if (task / "comm").read_text().strip() != WORKER_THREAD:
                continue
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        times[task.name] = (int(fields[11]) + int(fields[12])) / tick
    return times


def client_engine(listener_port):
    """The SOCKS5 listener, one socket per worker, whose Shadowsocks hop opens the tunnels."""
    uri = f"ss://{METHOD}:{shadowsocks.PASSWORD}@127.0.0.1:{listener_port}"
    toml = common.engine_via_upstream("ss", uri)
    return toml.replace('protocols = ["socks5"]\n', 'protocols = ["socks5"]\nreuse_port = true\n', 1)


def bulk(procs, engine, proxy_port, origin_port, start, args):
    """One run of the load generator: what all tunnels received per second, and how many engine
    workers carried it."""
    before = worker_cpu(engine.pid)
    began = time.monotonic()
    argv = [common.LOADGEN, "bulk", "--proxy", f"127.0.0.1:{proxy_port}", "--target", f"127.0.0.1:{origin_port}",
            "--tunnels", args.tunnels, "--every-ms", args.every_ms, "--start", start,
            "--seconds", args.seconds, "--warmup", args.warmup, "--threads", args.threads]
    process = procs.start(f"loadgen bulk {start}", argv, stdout=True)
    line = process.read_line(60 + args.tunnels * args.every_ms / 1000 + args.seconds)
    procs.stop(process)
    elapsed = time.monotonic() - began
    answer = json.loads(line)
    if answer["errors"] or answer["tunnels"] != args.tunnels:
        raise common.Broken(f"loadgen bulk --start {start}: {line}")
    after = worker_cpu(engine.pid)
    spent = [spent - before.get(tid, 0) for tid, spent in after.items()]
    # A worker's CPU in tunnels' worth: what it spent over the average spent per tunnel.
    per_tunnel = sum(spent) / args.tunnels
    shares = [s / per_tunnel for s in spent] if per_tunnel > 0 else []
    busy = (sum(1 for s in shares if s >= 0.5), max(shares, default=0))
    return answer["mib_per_s"], busy, elapsed


def run(args):
    if args.smoke:
        args.tunnels, args.seconds, args.warmup, args.rounds = 4, 0.3, 0.1, 1
    common.build_loadgen()
    speeds = {label: [] for label, _, _ in STARTS}
    workers = {label: [] for label, _, _ in STARTS}
    load = [os.getloadavg()[0]]
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        origin_port = common.start_loadgen_server(procs, "stream", threads=args.threads)
        engine, address = common.start_engine(procs, shadowsocks.engine_listener(METHOD))
        _, client_address = common.start_engine(procs, client_engine(common.port_of(address)), name="client engine")
        client_port = common.port_of(client_address)
        print(f"worker balance: {args.tunnels} tunnels {args.every_ms} ms apart, {args.rounds} rounds",
              file=sys.stderr)
        for round_number in range(args.rounds):
            # Alternated, the first of each round swapped, so that a load that moves during the
            # run weighs on both.
            order = STARTS if round_number % 2 == 0 else list(reversed(STARTS))
            for label, start, _ in order:
                speed, busy, _ = bulk(procs, engine, client_port, origin_port, start, args)
                speeds[label].append(speed)
                workers[label].append(busy)
                print(f"  round {round_number + 1} {label}: {speed:,.0f} MiB/s, {busy[0]} workers busy, "
                      f"the busiest {busy[1]:.1f} tunnels' worth", file=sys.stderr, flush=True)
            load.append(os.getloadavg()[0])
    staggered = common.median(speeds["staggered"])
    rows = []
    for label, _, what in STARTS:
        value = common.median(speeds[label])
        rows.append([label, what, args.tunnels, f"{value:,.0f}", " ".join(f"{s:,.0f}" for s in speeds[label]),
                     " ".join(str(w) for w, _ in workers[label]),
                     " ".join(f"{most:.1f}" for _, most in workers[label]), f"{value / staggered:.2f}"])
    ratio = common.median(speeds["idle-first"]) / staggered
    common.print_table(
        f"Worker balance: {args.tunnels} Shadowsocks tunnels ({METHOD}, engine hop to the engine's listener) opened "
        f"{args.every_ms} ms apart, {args.seconds:g} s measured once all download, median of {args.rounds} "
        "alternated rounds",
        ["tunnels start", "downloads start", "tunnels", "MiB/s", "each round", "workers busy", "busiest worker",
         "x staggered"],
        rows,
        [f"Target: idle-first at least {TARGET} of staggered: {ratio:.2f} ({'met' if ratio >= TARGET else 'SHORT'})",
         "Workers busy, per round: the listener's workers that spent at least half a tunnel's worth of CPU (the "
         "listener's CPU over the tunnels) while the run lasted; busiest worker: the most any worker spent, in "
         "tunnels' worth.",
         f"Load average: {' -> '.join(f'{v:.1f}' for v in load)} (before, then after each round)."],
    )
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="4 tunnels, one short round: checks that everything works")
    parser.add_argument("--tunnels", type=int, default=16, help="tunnels per run (default 16)")
    parser.add_argument("--every-ms", type=int, default=20, help="pause between two tunnels' openings (default 20)")
    parser.add_argument("--seconds", type=float, default=3.0, help="measured time per run (default 3)")
    parser.add_argument("--warmup", type=float, default=0.5, help="time before measuring, once all download")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of both runs; the median is shown (default 5)")
    parser.add_argument("--threads", type=int, default=4, help="threads of the load generator and of the origin")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
