#!/usr/bin/python3
"""Throughput of one large download (curl) from an nginx origin on 127.0.0.1 serving a file from
memory: direct, through the engine's SOCKS5, HTTP CONNECT and raw fixed-target listeners, and
through microsocks, dante, tinyproxy and haproxy (TCP mode) doing the same jobs.

Prints one Markdown table of medians and ratios measured in this run, then how the engine stands
against its targets (at least 0.9 of the direct path, ahead of every peer).
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)

MIB = 1 << 20


def download(curl, via, proxy_port, origin_port, size, timeout):
    """Bytes per second of one download, checked complete."""
    url = f"http://127.0.0.1:{origin_port}/big"
    argv = [curl, "-sS", "-o", "/dev/null", "--max-time", str(timeout), "-w", "%{size_download} %{speed_download}"]
    if via == "socks5":
        argv += ["--socks5", f"127.0.0.1:{proxy_port}"]
    elif via == "connect":
        argv += ["-p", "-x", f"http://127.0.0.1:{proxy_port}"]
    elif via == "raw":
        url = f"http://127.0.0.1:{proxy_port}/big"
    try:
        done = subprocess.run(argv + [url], capture_output=True, text=True, env=common.peer_env(), timeout=timeout + 10)
    except subprocess.TimeoutExpired:
        raise common.Broken(f"curl did not finish within {timeout + 10} s") from None
    if done.returncode != 0:
        raise common.Broken(f"curl exited {done.returncode}: {done.stderr.strip()}")
    got, speed = done.stdout.split()
    if int(got) != size:
        raise common.Broken(f"downloaded {got} of {size} bytes")
    return float(speed)


def run(args):
    size = (8 * MIB) if args.smoke else args.size_mib * MIB
    repeat = 1 if args.smoke else args.repeat
    curl = common.require("curl")
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        www = os.path.join(tmp, "www")
        os.mkdir(www)
        os.chmod(tmp, 0o755)
        os.chmod(www, 0o755)
        # A sparse file on tmpfs: every page read is the zero page, so nginx serves it from memory.
        with open(os.path.join(www, "big"), "wb") as f:
            f.truncate(size)
        os.chmod(os.path.join(www, "big"), 0o644)
        origin = common.start_nginx(procs, www)
        timeout = max(30, size // (50 * MIB))

        def measure(label, via, port):
            speeds = [download(curl, via, port, origin.port, size, timeout) for _ in range(repeat)]
            return common.Outcome(common.median(speeds))

        print(f"throughput: {size // MIB} MiB download, median of {repeat}", file=sys.stderr)
        subjects = common.SUBJECTS
        if args.relay:
            common.build_relay_forward()
            subjects = subjects + common.RELAY_SUBJECTS
        results = common.measure_subjects(procs, origin.port, measure, subjects=subjects,
                                          strict_engine=("socks5", "connect") if args.smoke else ())

    rows = common.ratio_rows(results, lambda v: f"{v / MIB:,.0f}", subjects=subjects)
    common.print_table(
        f"Throughput: one {size // MIB} MiB download with curl, median of {repeat} (ratios from this run)",
        ["path", "MiB/s", "x direct", "engine / this"],
        rows,
        ["Targets:", *common.target_notes(results, min_of_direct=0.9)],
    )
    return 1 if any(r.failed for r in results.values()) else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks that everything still works")
    parser.add_argument("--size-mib", type=int, default=2048, help="download size (default 2048 MiB)")
    parser.add_argument("--repeat", type=int, default=3, help="downloads per path; the median is shown")
    parser.add_argument("--relay", action="store_true",
                        help="also the core relay alone (bench/relay), spliced and through the erased copy path")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
