#!/usr/bin/python3
"""Throughput of one large download through Shadowsocks: ss-local to the engine's Shadowsocks
listener, the engine's Shadowsocks hop (behind its SOCKS5 listener) to ss-server, and that hop to
the engine's own listener, against ss-local to ss-server, for aes-128-gcm and
chacha20-ietf-poly1305, all in one run.

The origin is nginx on 127.0.0.1 serving a sparse file from memory. Prints one Markdown table of
medians and the ratio of each engine path to shadowsocks-libev's own path in the same run.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)
from throughput import download  # noqa: E402

MIB = 1 << 20
METHODS = ("aes-128-gcm", "chacha20-ietf-poly1305")
PASSWORD = "bench-password"


def start_ss(procs, program, method, args):
    port = common.free_port()
    argv = [common.require(program), "-k", PASSWORD, "-m", method, *args(port)]
    process = procs.start(program, argv)
    common.wait_for_port(port, what=program, process=process)
    process.port = port
    return process


def start_ss_server(procs, method):
    return start_ss(procs, "ss-server", method, lambda port: ["-s", "127.0.0.1", "-p", port])


def start_ss_local(procs, method, server_port):
    return start_ss(procs, "ss-local", method,
                    lambda port: ["-s", "127.0.0.1", "-p", str(server_port), "-b", "127.0.0.1", "-l", port])


def engine_listener(method):
    return f"""version = 1

[process]
log_level = "warn"

[[listeners]]
name = "bench"
bind = "127.0.0.1:0"
protocols = ["shadowsocks"]
[listeners.shadowsocks]
method = "{method}"
password = "{PASSWORD}"

[routing]
default = "direct"
"""


def engine_hop(method, server_port):
    return common.engine_via_upstream("ss", f"ss://{method}:{PASSWORD}@127.0.0.1:{server_port}")


def measure_method(procs, method, curl, origin_port, size, repeat, timeout):
    """Per path of one method, each served alone: the median MiB/s, the CPU each program on the
    path spent over its downloads in per cent of one core, and that CPU per MiB moved, split
    into user and system time (the crypto is user time, the loopback TCP work system time)."""
    def measure(socks_port, programs):
        before = {label: common.cpu_times(p.pid) for label, p in programs}
        started = time.monotonic()
        speeds = [download(curl, "socks5", socks_port, origin_port, 1, size, timeout) for _ in range(repeat)]
        elapsed = time.monotonic() - started
        spent = {label: [now - then for now, then in zip(common.cpu_times(p.pid), before[label])]
                 for label, p in programs}
        moved = repeat * size / MIB
        busy = ", ".join(f"{label} {100 * sum(spent[label]) / elapsed:.0f}" for label, _ in programs)
        per_mib = ", ".join(f"{label} {1000 * spent[label][0] / moved:.2f} + {1000 * spent[label][1] / moved:.2f}"
                            for label, _ in programs)
        return common.median(speeds), busy, per_mib

    paths = {}
    server = start_ss_server(procs, method)
    local = start_ss_local(procs, method, server.port)
    paths["ss-local -> ss-server"] = measure(local.port, [("ss-local", local), ("ss-server", server)])
    procs.stop(local)

    engine, address = common.start_engine(procs, engine_hop(method, server.port))
    paths["engine hop -> ss-server"] = measure(common.port_of(address), [("hop", engine), ("ss-server", server)])
    procs.stop(engine)
    procs.stop(server)

    listener, address = common.start_engine(procs, engine_listener(method))
    local = start_ss_local(procs, method, common.port_of(address))
    paths["ss-local -> engine listener"] = measure(local.port, [("ss-local", local), ("listener", listener)])
    procs.stop(local)
    hop, hop_address = common.start_engine(procs, engine_hop(method, common.port_of(address)))
    paths["engine hop -> engine listener"] = measure(common.port_of(hop_address), [("hop", hop), ("listener", listener)])
    procs.stop(hop)
    procs.stop(listener)
    return paths


def run(args):
    size = (8 * MIB) if args.smoke else args.size_mib * MIB
    repeat = 1 if args.smoke else args.repeat
    curl = common.require("curl")
    rows = []
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        origin = common.start_file_origin(procs, tmp, {"big1": size})
        timeout = max(60, size // (20 * MIB))
        print(f"shadowsocks: {size // MIB} MiB download, median of {repeat}", file=sys.stderr)
        for method in METHODS:
            paths = measure_method(procs, method, curl, origin.port, size, repeat, timeout)
            baseline = paths["ss-local -> ss-server"][0]
            for path, (speed, busy, per_mib) in paths.items():
                print(f"  {method} {path}: {speed / MIB:,.0f} MiB/s (CPU % {busy}; ms per MiB {per_mib})",
                      file=sys.stderr, flush=True)
                rows.append([method, path, f"{speed / MIB:,.0f}", f"{speed / baseline:.2f}", busy, per_mib])
    common.print_table(
        f"Shadowsocks: one {size // MIB} MiB download with curl, median of {repeat} (ratios from this run)",
        ["method", "path", "MiB/s", "x ss-local -> ss-server", "CPU % of one core",
         "CPU ms per MiB, user + system"],
        rows,
        ["Target: each engine path at least 3 times shadowsocks-libev's own path.",
         "CPU %: what each program on the path spent over its downloads. A single-threaded program "
         "near 100 is the limit of its path: a path through one shadowsocks-libev program moves no more "
         "than that program can; the engine-to-engine row has none.",
         "CPU ms per MiB: each program's user and system time over the MiB its path moved; a program "
         "that spends s ms per MiB carries at most 1000 / s MiB/s on one core."],
    )
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks that everything still works")
    parser.add_argument("--size-mib", type=int, default=2048, help="download size (default 2048 MiB)")
    parser.add_argument("--repeat", type=int, default=3, help="downloads per path; the median is shown")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
