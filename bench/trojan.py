#!/usr/bin/python3
"""Throughput of one large download (curl) from an nginx origin on 127.0.0.1 through Trojan: the
trojan program's client through the engine's Trojan listener, the engine's Trojan hop (behind its
SOCKS5 listener) to the trojan program's server, that hop to the engine's own listener, and the
trojan client to the trojan server.

Prints one Markdown table of medians and ratios measured in this run, then how the engine stands
against its target (at least 1.5 times the trojan program's own throughput).
"""

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)
from throughput import download  # noqa: E402

MIB = 1 << 20
PASSWORD = "bench-password"
TARGET = 1.5


def certificate(workdir):
    cert, key = workdir / "cert.pem", workdir / "key.pem"
    subprocess.run([common.require("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, env=common.peer_env())
    return cert, key


def start_trojan(procs, name, run_type, remote_port, ssl):
    """The trojan program on a free port towards 127.0.0.1:`remote_port`; its port."""
    port = common.free_port()
    config = procs.workdir / f"{name}.json"
    config.write_text(json.dumps({"run_type": run_type, "local_addr": "127.0.0.1", "local_port": port,
                                  "remote_addr": "127.0.0.1", "remote_port": remote_port, "password": [PASSWORD],
                                  "log_level": 3, "ssl": ssl}))
    process = procs.start(name, [common.require("trojan"), "-c", config])
    common.wait_for_port(port, what=name, process=process)
    return port


def trojan_client(procs, name, server_port, cert):
    return start_trojan(procs, name, "client", server_port,
                        {"verify": True, "verify_hostname": True, "cert": str(cert), "sni": "localhost"})


def engine_trojan_listener(cert, key, fallback_port):
    return f"""version = 1

[process]
log_level = "warn"
shutdown_grace = "1s"

[[listeners]]
name = "bench"
bind = "127.0.0.1:0"
protocols = ["trojan"]

[listeners.tls]
cert = "{cert}"
key = "{key}"

[listeners.trojan]
password = "{PASSWORD}"
fallback = "127.0.0.1:{fallback_port}"

[routing]
default = "direct"
"""


def engine_trojan_hop(server_port):
    return common.engine_via_upstream("trojan", f"trojan://:{PASSWORD}@127.0.0.1:{server_port}")


def run(args):
    size = (8 * MIB) if args.smoke else args.size_mib * MIB
    repeat = 1 if args.smoke else args.repeat
    curl = common.require("curl")
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        origin = common.start_file_origin(procs, tmp, {"big1": size})
        timeout = max(30, size // (20 * MIB))
        cert, key = certificate(procs.workdir)

        def measure(port):
            speeds = [download(curl, "socks5", port, origin.port, 1, size, timeout) for _ in range(repeat)]
            return common.Outcome(common.median(speeds))

        def attempt(label, start):
            try:
                return measure(start())
            except (common.Broken, common.Unsupported) as error:
                return common.failure(label, error)

        def peer():
            server = start_trojan(procs, "trojan-server", "server", origin.port, {"cert": str(cert), "key": str(key)})
            return trojan_client(procs, "trojan-client", server, cert)

        def our_listener():
            _, address = common.start_engine(procs, engine_trojan_listener(cert, key, origin.port), "engine-listener")
            return trojan_client(procs, "trojan-client-engine", common.port_of(address), cert)

        def our_hop():
            server = start_trojan(procs, "trojan-server-hop", "server", origin.port,
                                  {"cert": str(cert), "key": str(key)})
            _, address = common.start_engine(procs, engine_trojan_hop(server), "engine-hop", upstream_ca=cert)
            return common.port_of(address)

        def engine_to_engine():
            _, listener = common.start_engine(procs, engine_trojan_listener(cert, key, origin.port), "engine-far")
            _, address = common.start_engine(procs, engine_trojan_hop(common.port_of(listener)), "engine-near",
                                             upstream_ca=cert)
            return common.port_of(address)

        print(f"trojan: {size // MIB} MiB download, median of {repeat}", file=sys.stderr)
        results = {
            "trojan client → trojan server": attempt("peer", peer),
            "trojan client → engine Trojan listener": attempt("listener", our_listener),
            "engine SOCKS5 → engine Trojan hop → trojan server": attempt("hop", our_hop),
            "engine SOCKS5 → engine Trojan hop → engine Trojan listener": attempt("engine to engine",
                                                                               engine_to_engine),
        }

    baseline = results["trojan client → trojan server"].value
    rows = []
    for label, outcome in results.items():
        speed = f"{outcome.value / MIB:,.0f}" if outcome.value else outcome.detail
        rows.append([label, speed, common.ratio(outcome.value, baseline)])
    notes = ["Target: at least 1.5 times the trojan program's own throughput.",
             "A path through one trojan program moves no more than that program can; the engine-to-engine "
             "row has none."]
    for label, outcome in list(results.items())[1:]:
        if outcome.value and baseline:
            verdict = "met" if outcome.value >= TARGET * baseline else "missed"
            notes.append(f"- {label}: {outcome.value / baseline:.2f}x ({verdict})")
    common.print_table(f"Trojan: one {size // MIB} MiB download with curl, median of {repeat} (ratios from this run)",
                       ["path", "MiB/s", "x trojan"], rows, notes)
    return 1 if results["trojan client → trojan server"].failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks that everything still works")
    parser.add_argument("--size-mib", type=int, default=2048, help="download size (default 2048 MiB)")
    parser.add_argument("--repeat", type=int, default=3, help="downloads per path; the median is shown")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
