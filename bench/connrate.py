#!/usr/bin/python3
"""Connection rate: short connections (connect, proxy handshake, a 1 KiB request and its 1 KiB
answer, close) per second with 64 concurrent clients of our own load generator, direct and
through the engine's SOCKS5, HTTP CONNECT and raw listeners and the peers doing the same jobs.

Prints one Markdown table of rates and ratios measured in this run, then how the engine stands
against its target (ahead of every peer).
"""

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)


def run(args):
    seconds = 0.5 if args.smoke else args.seconds
    warmup = 0.2 if args.smoke else 0.5
    loadgen = common.build_loadgen()
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        origin_port = common.start_loadgen_server(procs, "origin", size=args.size, threads=args.threads)

        def measure(label, via, port):
            argv = [loadgen, "rate", "--via", via, "--target", f"127.0.0.1:{origin_port}", "--size", args.size,
                    "--clients", args.clients, "--seconds", seconds, "--warmup", warmup, "--threads", args.threads]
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
            return common.Outcome(report["rate"], extra={"failed": str(report["errors"])})

        print(f"connection rate: {args.clients} clients, {seconds} s per path", file=sys.stderr)
        subjects = common.SUBJECTS
        if args.relay:
            common.build_relay_forward()
            subjects = subjects + common.RELAY_SUBJECTS
        results = common.measure_subjects(procs, origin_port, measure, subjects=subjects,
                                          strict_engine=("socks5", "connect") if args.smoke else ())

    rows = common.ratio_rows(results, lambda v: f"{v:,.0f}", extra_columns=("failed",), subjects=subjects)
    common.print_table(
        f"Connection rate: {args.clients} concurrent clients, {args.size}-byte request and answer, "
        f"{seconds} s per path (ratios from this run)",
        ["path", "connections/s", "x direct", "engine / this", "failed"],
        rows,
        ["Targets:", *common.target_notes(results)],
    )
    return 1 if any(r.failed for r in results.values()) else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="a fraction of a second per path: checks that everything works")
    parser.add_argument("--seconds", type=float, default=3.0, help="measured time per path (default 3)")
    parser.add_argument("--clients", type=int, default=64, help="concurrent clients (default 64)")
    parser.add_argument("--size", type=int, default=1024, help="request and answer size in bytes (default 1024)")
    parser.add_argument("--threads", type=int, default=4, help="threads of the load generator and of the origin")
    parser.add_argument("--relay", action="store_true",
                        help="also the core relay alone (bench/relay), spliced and through the erased copy path")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
