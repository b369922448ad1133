#!/usr/bin/python3
"""Throughput of large downloads (curl) from an nginx origin on 127.0.0.1 serving files from
memory, over 1, 8 and 64 parallel streams: direct, through the engine's SOCKS5, HTTP CONNECT and
raw fixed-target listeners, through microsocks, dante, tinyproxy and haproxy (TCP mode) doing the
same jobs, and through a minimal blocking splice forwarder with 1 MiB pipes (bench/splice_forward),
the limit of a two-hop relay on this machine.

Prints one Markdown table per stream count, of medians and ratios measured in this run, then how
the engine stands against its targets (ahead of every peer; the raw listener at least 0.9 of the
splice forwarder).
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)

MIB = 1 << 20


def curl_argv(curl, via, proxy_port, origin_port, name, timeout):
    url = f"http://127.0.0.1:{origin_port}/{name}"
    argv = [curl, "-sS", "-o", "/dev/null", "--max-time", str(timeout), "-w", "%{size_download}"]
    if via == "socks5":
        argv += ["--socks5", f"127.0.0.1:{proxy_port}"]
    elif via == "connect":
        argv += ["-p", "-x", f"http://127.0.0.1:{proxy_port}"]
    elif via == "raw":
        url = f"http://127.0.0.1:{proxy_port}/{name}"
    return argv + [url]


def download(curl, via, proxy_port, origin_port, streams, size, timeout):
    """Bytes per second of `streams` parallel downloads of `size` bytes each, from the first
    start to the last end, each checked complete."""
    argv = curl_argv(curl, via, proxy_port, origin_port, f"big{streams}", timeout)
    started = time.monotonic()
    running = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=common.peer_env())
               for _ in range(streams)]
    outcomes = []
    for curl_process in running:
        try:
            outcomes.append((*curl_process.communicate(timeout=timeout + 10), curl_process.returncode))
        except subprocess.TimeoutExpired:
            for other in running:
                other.kill()
            raise common.Broken(f"curl did not finish within {timeout + 10} s") from None
    elapsed = time.monotonic() - started
    for out, err, code in outcomes:
        if code != 0:
            raise common.Broken(f"curl exited {code}: {err.strip()}")
        if int(out) != size:
            raise common.Broken(f"downloaded {out} of {size} bytes")
    return streams * size / elapsed


def run(args):
    total = (8 * MIB) if args.smoke else args.size_mib * MIB
    repeat = 1 if args.smoke else args.repeat
    stream_counts = [int(n) for n in args.streams.split(",")]
    curl = common.require("curl")
    tables = []
    failed = False
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        www = os.path.join(tmp, "www")
        os.mkdir(www)
        os.chmod(tmp, 0o755)
        os.chmod(www, 0o755)
        # Sparse files on tmpfs: every page read is the zero page, so nginx serves them from memory.
        # The same total over every stream count, split evenly.
        for streams in stream_counts:
            with open(os.path.join(www, f"big{streams}"), "wb") as f:
                f.truncate(total // streams)
            os.chmod(os.path.join(www, f"big{streams}"), 0o644)
        origin = common.start_nginx(procs, www, workers=4)
        timeout = max(60, total // (20 * MIB))
        subjects = common.SUBJECTS + common.LIMIT_SUBJECTS
        common.build_splice_forward()
        if args.relay:
            common.build_relay_forward()
            subjects = subjects + common.RELAY_SUBJECTS

        for streams in stream_counts:
            size = total // streams

            def measure(label, via, port):
                speeds = [download(curl, via, port, origin.port, streams, size, timeout) for _ in range(repeat)]
                return common.Outcome(common.median(speeds))

            print(f"throughput: {streams} parallel streams of {size / MIB:,.4g} MiB, median of {repeat}", file=sys.stderr)
            results = common.measure_subjects(procs, origin.port, measure, subjects=subjects,
                                              strict_engine=("socks5", "connect") if args.smoke else ())
            failed = failed or any(r.failed for r in results.values())
            tables.append((streams, size, results))

    for streams, size, results in tables:
        rows = common.ratio_rows(results, lambda v: f"{v / MIB:,.0f}", subjects=subjects)
        common.print_table(
            f"Throughput: {streams} parallel download{'s' if streams > 1 else ''} of {size / MIB:,.4g} MiB with curl, "
            f"median of {repeat} (ratios from this run)",
            ["path", "MiB/s", "x direct", "engine / this"],
            rows,
            ["Targets:", *common.target_notes(results, min_of_limit=0.9)],
        )
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks that everything still works")
    parser.add_argument("--size-mib", type=int, default=2048,
                        help="bytes downloaded per measurement, split over the streams (default 2048 MiB)")
    parser.add_argument("--streams", default="1,8,64", help="parallel stream counts (default 1,8,64)")
    parser.add_argument("--repeat", type=int, default=3, help="downloads per path; the median is shown")
    parser.add_argument("--relay", action="store_true",
                        help="also the core relay alone (bench/relay), spliced and through the erased copy path")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
