#!/usr/bin/python3
"""UDP datagrams per second and loss through one SOCKS5 UDP association and through 64, with
64-byte and 1,400-byte datagrams, through the engine's SOCKS5 listener against dante-server, all
in one run.

The target is a loopback UDP echo (bench/udpgen); the client keeps a fixed number of datagrams
in flight on every association and counts what comes back. Prints one Markdown table with the
engine's rate as a ratio of dante's in the same run.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)

UDPGEN_SOURCE = common.REPO / "bench" / "udpgen" / "udpgen.c"
UDPGEN = common.BUILD / "udpgen"
SIZES = (64, 1400)
ASSOCIATIONS = (1, 64)
# Datagrams kept in flight on each association.
WINDOW = 32


def build_udpgen():
    common.BUILD.mkdir(parents=True, exist_ok=True)
    if UDPGEN.exists() and UDPGEN.stat().st_mtime >= UDPGEN_SOURCE.stat().st_mtime:
        return UDPGEN
    partial = UDPGEN.with_name(f"udpgen.{os.getpid()}.partial")
    common._run_build([common.require("gcc"), "-std=gnu11", "-O2", "-Wall", "-Wextra", "-Werror",
                       "-o", partial, UDPGEN_SOURCE], "building the UDP load generator")
    os.replace(partial, UDPGEN)
    return UDPGEN


def start_echo(procs):
    process = procs.start("udp echo", [UDPGEN, "echo"], stdout=True)
    line = process.read_line(10)
    if not line.startswith("port "):
        raise common.Broken(f"udpgen echo answered {line!r}")
    return int(line.split()[1])


def measure(procs, socks_port, echo_port, associations, size, seconds):
    """(datagrams/s, loss fraction) of one run."""
    process = procs.start("udpgen", [UDPGEN, "run", socks_port, echo_port, associations, size, seconds, WINDOW],
                          stdout=True)
    line = process.read_line(seconds + 60)
    procs.stop(process)
    try:
        result = json.loads(line)
    except ValueError:
        raise common.Broken(f"udpgen answered {line!r}:\n{process.log_tail()}") from None
    loss = 1 - result["received"] / result["sent"] if result["sent"] else 1.0
    return result["received"] / result["seconds"], max(loss, 0.0)


def run(args):
    seconds = 1 if args.smoke else args.seconds
    build_udpgen()
    rows = []
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        echo_port = start_echo(procs)
        engine, address = common.start_engine(procs, common.engine_toml("socks5", udp=True))
        dante = common.start_dante(procs, udp=True)
        subjects = {"engine socks5": common.port_of(address), "dante socks5": dante.port}
        print(f"udp: {seconds} s per run, {WINDOW} datagrams in flight per association", file=sys.stderr)
        for associations in ASSOCIATIONS:
            for size in SIZES:
                results = {}
                for label, port in subjects.items():
                    results[label] = measure(procs, port, echo_port, associations, size, seconds)
                    rate, loss = results[label]
                    print(f"  {label} {associations} x {size} B: {rate:,.0f}/s, loss {loss:.2%}", file=sys.stderr,
                          flush=True)
                dante_rate = results["dante socks5"][0]
                for label, (rate, loss) in results.items():
                    rows.append([label, associations, size, f"{rate:,.0f}", f"{loss:.2%}", common.ratio(rate, dante_rate)])
        procs.stop(engine)
    common.print_table(
        f"UDP through SOCKS5 associations: datagrams/s and loss over {seconds} s per run, {WINDOW} in flight "
        "per association (ratios from this run)",
        ["path", "associations", "bytes", "datagrams/s", "loss", "x dante"],
        rows,
        ["Target: ahead of dante-server, with no datagram lost below the rate dante sustains."],
    )
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="one-second runs: checks that everything still works")
    parser.add_argument("--seconds", type=int, default=10, help="length of each run (default 10 s)")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
