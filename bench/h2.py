#!/usr/bin/python3
"""Throughput of HTTP/2 CONNECT: curl downloads from an nginx origin on 127.0.0.1 through the
engine's SOCKS5 listener whose route goes through the engine's HTTP/2 hop, once to
`nghttpx --http2-proxy` and once to the engine's own h2 listener, so that both listeners face the
same client; then 64 parallel tunnels over the one pooled connection of the hop; then one client's
connections through each hop, every one a tunnel opened on the hop's pooled connection.

nghttpx in proxy mode hands every CONNECT to an HTTP/1 proxy behind it: an engine HTTP listener
(which splices), the fastest backend on hand.

Prints one Markdown table of medians and ratios measured in this run, the CPU time of the hop's
process and of the listener's per stream, and how the engine stands against its target (our
listener at least as fast as nghttpx); then a table of one client's connection times.
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)
from throughput import download  # noqa: E402

MIB = 1 << 20
PARALLEL = 64
OPEN_SECONDS = 5


def start_nghttpx(procs, backend_port):
    port = common.free_port()
    process = procs.start("nghttpx", [common.require("nghttpx"), "--conf=/dev/null", "--http2-proxy",
                                      f"--frontend=127.0.0.1,{port};no-tls", f"--backend=127.0.0.1,{backend_port}",
                                      "--workers=1", "--backend-connections-per-host=1024", "--log-level=ERROR", "--errorlog-file=/dev/stderr"])
    common.wait_for_port(port, what="nghttpx", process=process)
    return port


def one_client_connections(loadgen, port, origin_port, seconds):
    """One client's connections through the SOCKS5 listener on `port`, each a tunnel through the
    hop carrying a 1 KiB request and its 1 KiB answer: the loadgen report."""
    argv = [loadgen, "rate", "--via", "socks5", "--proxy", f"127.0.0.1:{port}", "--target",
            f"127.0.0.1:{origin_port}", "--size", 1024, "--clients", 1, "--seconds", seconds, "--warmup", 0.5,
            "--threads", 1]
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=seconds + 30,
                          env=common.peer_env())
    if done.returncode != 0:
        raise common.Broken(f"the load generator exited {done.returncode}: {done.stderr.strip()}")
    report = json.loads(done.stdout)
    if report["errors"] or not report["connections"]:
        raise common.Broken(f"{report['errors']} of {report['connections']} connections failed, first: "
                            f"{report['first_error']}")
    return report


def print_open_times(hops, seconds):
    rows = [[label, f"{r['p50_ms'] * 1000:,.0f}", f"{r['p99_ms'] * 1000:,.0f}", f"{r['rate']:,.0f}"]
            if isinstance(r, dict) else [label, r, "-", "-"] for label, r in hops.items()]
    common.print_table(f"HTTP/2 CONNECT: one client's connections for {seconds} s, each a tunnel on the hop's "
                       "pooled connection with a 1 KiB request and answer",
                       ["path", "p50 us", "p99 us", "connections/s"], rows)


def run(args):
    size = (8 * MIB) if args.smoke else args.size_mib * MIB
    parallel_size = max(MIB, size // PARALLEL)
    repeat = 1 if args.smoke else args.repeat
    curl = common.require("curl")
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        origin = common.start_file_origin(procs, tmp, {"big1": size, f"big{PARALLEL}": parallel_size})
        timeout = max(30, size // (20 * MIB))

        def hop_through(proxy_port, name):
            process, address = common.start_engine(procs, common.engine_via_upstream(
                "h2", f"h2://127.0.0.1:{proxy_port}"), name)
            return process, common.port_of(address)

        def measure(port, streams=1, length=size):
            speeds = [download(curl, "socks5", port, origin.port, streams, length, timeout) for _ in range(repeat)]
            return common.median(speeds)

        results = {}
        cpu_notes = []

        def attempt(label, work):
            try:
                results[label] = common.Outcome(work())
            except (common.Broken, common.Unsupported) as error:
                results[label] = common.failure(label, error)

        def direct():
            _, address = common.start_engine(procs, common.engine_toml("socks5"), "engine-direct")
            return measure(common.port_of(address))

        hops = {}

        def via_nghttpx():
            _, backend = common.start_engine(procs, common.engine_toml("http"), "engine-backend")
            _, port = hop_through(start_nghttpx(procs, common.port_of(backend)), "engine-hop-nghttpx")
            hops["engine SOCKS5 → engine h2 hop → nghttpx --http2-proxy → engine HTTP"] = port
            return measure(port)

        listener = {}

        def via_ours():
            process, address = common.start_engine(procs, common.engine_toml("h2"), "engine-h2-listener")
            hop, port = hop_through(common.port_of(address), "engine-hop-ours")
            listener.update(process=process, hop=hop, port=port)
            hops["engine SOCKS5 → engine h2 hop → engine h2 listener"] = port
            return measure(port)

        def parallel():
            if not listener:
                raise common.Broken("the h2 listener did not start")
            before = {who: common.cpu_seconds(listener[who].pid) for who in ("hop", "process")}
            speed = measure(listener["port"], PARALLEL, parallel_size)
            for who, label in (("hop", "hop"), ("process", "listener")):
                spent = common.cpu_seconds(listener[who].pid) - before[who]
                per_stream_ms = 1000 * spent / (PARALLEL * repeat)
                cpu_notes.append(f"- {label} process: {spent:.2f} s CPU for {PARALLEL * repeat} streams "
                                 f"({per_stream_ms:.1f} ms per stream of {parallel_size // MIB} MiB)")
            return speed

        print(f"h2: {size // MIB} MiB download, median of {repeat}", file=sys.stderr)
        attempt("engine SOCKS5 direct (no HTTP/2)", direct)
        attempt("engine SOCKS5 → engine h2 hop → nghttpx --http2-proxy → engine HTTP", via_nghttpx)
        attempt("engine SOCKS5 → engine h2 hop → engine h2 listener", via_ours)
        attempt(f"{PARALLEL} parallel tunnels over one pooled connection (to the engine h2 listener)", parallel)

        open_seconds = 1 if args.smoke else OPEN_SECONDS
        loadgen = common.build_loadgen()
        loadgen_origin = common.start_loadgen_server(procs, "origin", threads=1)
        opens = {}
        for label, port in hops.items():
            try:
                opens[label] = one_client_connections(loadgen, port, loadgen_origin, open_seconds)
            except common.Broken as error:
                opens[label] = f"failed: {error}"

    nghttpx = results["engine SOCKS5 → engine h2 hop → nghttpx --http2-proxy → engine HTTP"]
    ours = results["engine SOCKS5 → engine h2 hop → engine h2 listener"]
    rows = []
    for label, outcome in results.items():
        speed = f"{outcome.value / MIB:,.0f}" if outcome.value else outcome.detail
        rows.append([label, speed, common.ratio(outcome.value, nghttpx.value)])
    notes = ["Target: our h2 listener at least as fast as nghttpx in front of the same hop."]
    if ours.value and nghttpx.value:
        verdict = "met" if ours.value >= nghttpx.value else "missed"
        notes.append(f"- engine h2 listener: {ours.value / nghttpx.value:.2f}x nghttpx ({verdict})")
    notes += cpu_notes
    common.print_table(f"HTTP/2 CONNECT: one {size // MIB} MiB download with curl, median of {repeat} "
                       "(ratios from this run)", ["path", "MiB/s", "x nghttpx"], rows, notes)
    print_open_times(opens, open_seconds)
    failed_opens = any(not isinstance(report, dict) for report in opens.values())
    return 1 if failed_opens or any(outcome.failed for outcome in results.values()) else 0


def main():
    return common.download_main(__doc__, run, 1024)


if __name__ == "__main__":
    sys.exit(main())
