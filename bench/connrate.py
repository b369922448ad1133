#!/usr/bin/python3
"""Connection rate: short connections (connect, proxy handshake, a 1 KiB request and its 1 KiB
answer, close) per second with 1, 16, 64 and 256 concurrent clients of our own load generator,
direct and through the engine's SOCKS5, HTTP CONNECT and raw listeners and the peers doing the
same jobs, with the 50th and 99th percentile of a connection's duration.

Prints one Markdown table per client count, of values and ratios measured in this run, then how
the engine stands against its targets. One client is what a person behind a local proxy feels:
its table gives a connection's median and 99th percentile, against the fastest peer of each
kind (a median at most that peer's, a 99th percentile at most 1.2 times theirs). With more
clients: ahead of every peer, at least 1.2x haproxy on the raw listener, a 99th percentile at 64
clients at most haproxy's.
"""

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)


LATENCY_CLIENTS = 64
# The one-client targets: a median at most the fastest peer's, a 99th percentile at most this
# many times that peer's.
ONE_CLIENT_P99_OF_PEER = 1.2


def run(args):
    seconds = 0.5 if args.smoke else args.seconds
    warmup = 0.2 if args.smoke else 0.5
    client_counts = [int(n) for n in args.clients.split(",")]
    loadgen = common.build_loadgen()
    subjects = common.SUBJECTS
    tables = []
    failed = False
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        origin_port = common.start_loadgen_server(procs, "origin", size=args.size, threads=args.threads)
        if args.relay:
            common.build_relay_forward()
            subjects = subjects + common.RELAY_SUBJECTS
        for clients in client_counts:
            def measure(label, via, port):
                argv = [loadgen, "rate", "--via", via, "--target", f"127.0.0.1:{origin_port}", "--size", args.size,
                        "--clients", clients, "--seconds", seconds, "--warmup", warmup, "--threads", args.threads]
                if via != "direct":
                    argv += ["--proxy", f"127.0.0.1:{port}"]
                budget = seconds + warmup + 30
                try:
                    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=budget,
                                          env=common.peer_env())
                except subprocess.TimeoutExpired:
                    raise common.Broken(f"the load generator did not finish within {budget:.0f} s") from None
                if done.returncode != 0:
                    raise common.Broken(f"the load generator exited {done.returncode}: {done.stderr.strip()}")
                report = json.loads(done.stdout)
                if report["connections"] == 0:
                    raise common.Broken(f"no connection completed ({report['first_error'] or 'no error seen'})")
                if report["errors"]:
                    print(f"  {label}: {report['errors']} failed connections, first: {report['first_error']}",
                          file=sys.stderr)
                return common.Outcome(report["rate"], extra={
                    "failed": str(report["errors"]),
                    "p50": f"{report['p50_ms']:.2f}",
                    "p99": f"{report['p99_ms']:.2f}",
                    "p50_ms": report["p50_ms"],
                    "p99_ms": report["p99_ms"],
                })

            print(f"connection rate: {clients} clients, {seconds} s per path", file=sys.stderr)
            results = common.measure_subjects(procs, origin_port, measure, subjects=subjects,
                                              strict_engine=("socks5", "connect") if args.smoke else ())
            failed = failed or any(r.failed for r in results.values())
            tables.append((clients, results))

    for clients, results in tables:
        if clients == 1:
            print_one_client(results, subjects, args.size, seconds)
            continue
        rows = common.ratio_rows(results, lambda v: f"{v:,.0f}", extra_columns=("p50", "p99", "failed"),
                                 subjects=subjects)
        notes = common.target_notes(results, min_of_haproxy=1.2)
        if clients == LATENCY_CLIENTS:
            notes += latency_notes(results)
        common.print_table(
            f"Connection rate: {clients} concurrent clients, {args.size}-byte request and answer, "
            f"{seconds} s per path (ratios from this run; p50 and p99 of a connection in ms)",
            ["path", "connections/s", "x direct", "engine / this", "p50 ms", "p99 ms", "failed"],
            rows,
            ["Targets:", *notes],
        )
    return 1 if failed else 0


def fastest_peer(results, via):
    """The peer doing the engine's job on `via` with the lowest median; None when none measured."""
    peers = [label for label, who, v in common.SUBJECTS
             if v == via and who not in common.OURS and results[label].extra.get("p50_ms") is not None]
    return min(peers, key=lambda label: results[label].extra["p50_ms"], default=None)


def print_one_client(results, subjects, size, seconds):
    """One client: a connection's median and 99th percentile on every path, each engine listener's
    over those of the fastest peer doing its job."""
    def micros(label, key):
        value = results[label].extra.get(key)
        return "-" if value is None else f"{value * 1000:,.0f}"

    rows, notes = [], []
    for label, who, via in subjects:
        r = results[label]
        if r.value is None:
            rows.append([label, r.note, "-", "-", "-", "-", "-"])
            continue
        versus_p50 = versus_p99 = "-"
        if who == "engine":
            peer = fastest_peer(results, via)
            if peer is not None:
                versus_p50 = common.ratio(r.extra["p50_ms"], results[peer].extra["p50_ms"])
                versus_p99 = common.ratio(r.extra["p99_ms"], results[peer].extra["p99_ms"])
        rows.append([label, micros(label, "p50_ms"), micros(label, "p99_ms"), f"{r.value:,.0f}", versus_p50,
                     versus_p99, r.extra.get("failed", "-")])
    for via in ("socks5", "connect", "raw"):
        label = common.engine_label(via)
        peer = fastest_peer(results, via)
        mine = results[label].extra
        if mine.get("p50_ms") is None or peer is None:
            notes.append(f"- {label}: no measurement ({results[label].detail or 'no peer measured'})")
            continue
        theirs = results[peer].extra
        p50_ratio = mine["p50_ms"] / theirs["p50_ms"]
        p99_ratio = mine["p99_ms"] / theirs["p99_ms"]
        notes.append(f"- {label}: median {mine['p50_ms'] * 1000:,.0f} us against {peer}'s "
                     f"{theirs['p50_ms'] * 1000:,.0f} ({p50_ratio:.2f}, target 1.00: "
                     f"{'met' if p50_ratio <= 1.0 else 'SHORT'}); p99 {mine['p99_ms'] * 1000:,.0f} us against "
                     f"{theirs['p99_ms'] * 1000:,.0f} ({p99_ratio:.2f}, target {ONE_CLIENT_P99_OF_PEER:.2f}: "
                     f"{'met' if p99_ratio <= ONE_CLIENT_P99_OF_PEER else 'SHORT'})")
    common.print_table(
        f"Connection time: one client, {size}-byte request and answer, {seconds} s per path (a connection's "
        f"median and 99th percentile in microseconds; the engine's over the fastest peer of its kind, this run)",
        ["path", "p50 us", "p99 us", "connections/s", "p50 / fastest peer", "p99 / that peer", "failed"],
        rows,
        ["Targets:", *notes],
    )


def latency_notes(results):
    """The 99th percentile of every engine listener against haproxy's."""
    theirs = results["haproxy tcp"].extra.get("p99_ms")
    notes = []
    for via in ("socks5", "connect", "raw"):
        label = common.engine_label(via)
        mine = results[label].extra.get("p99_ms")
        if mine is None or theirs is None:
            notes.append(f"- {label}: p99 not measured")
            continue
        verdict = "met" if mine <= theirs else "SHORT"
        notes.append(f"- {label}: p99 {mine:.2f} ms against haproxy tcp's {theirs:.2f} ms ({verdict})")
    return notes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="a fraction of a second per path: checks that everything works")
    parser.add_argument("--seconds", type=float, default=3.0, help="measured time per path (default 3)")
    parser.add_argument("--clients", default="1,16,64,256", help="concurrent client counts (default 1,16,64,256)")
    parser.add_argument("--size", type=int, default=1024, help="request and answer size in bytes (default 1024)")
    parser.add_argument("--threads", type=int, default=4, help="threads of the load generator and of the origin")
    parser.add_argument("--relay", action="store_true",
                        help="also the core relay alone (bench/relay), spliced and through the erased copy path")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
