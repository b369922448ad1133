#!/usr/bin/python3
"""CPU per /metrics scrape: the engine serves 1,000 rules and 100 upstreams, every rule and every
upstream has recorded something, and one keep-alive client scrapes the admin server over and over.
The engine's own CPU time (user and system, from /proc) over the scrapes, divided by their number,
is the figure; the target is under a millisecond.
"""

import argparse
import http.client
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)

TARGET_US = 1000


def service_toml(rules, upstreams, closed_port):
    lines = ["version = 1", "", "[[listeners]]", 'name = "bench"', 'bind = "127.0.0.1:0"', 'protocols = ["http"]']
    for i in range(upstreams):
        lines += ["", "[[upstreams]]", f'id = "u{i}"', f'uri = "socks5://127.0.0.1:{closed_port}"']
    members = ", ".join(f'"u{i}"' for i in range(upstreams))
    lines += ["", "[[upstream_groups]]", 'id = "pool"', 'scheduler = "round-robin"', f"members = [{members}]"]
    for i in range(rules):
        action = 'upstream_group = "pool"' if i % 10 == 0 else 'reject = "blocked"'
        lines += ["", "[[rules]]", f'id = "rule-{i}"', f'host_exact = "r{i}.bench.test"', action]
    lines += ["", "[admin]", 'bind = "127.0.0.1:0"', ""]
    return "\n".join(lines)


def connect_once(port, host):
    """One CONNECT through the proxy listener: the rule for `host` decides and is counted."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"CONNECT {host}:80 HTTP/1.1\r\nHost: {host}:80\r\n\r\n".encode())
        while b"\r\n\r\n" not in s.recv(4096):
            pass


def run(args):
    rules, upstreams, scrapes = (50, 10, 20) if args.smoke else (args.rules, args.upstreams, args.scrapes)
    with common.workdir() as work, common.Processes(work) as procs:
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        try:
            engine, proxy = common.start_engine(procs, service_toml(rules, upstreams, closed.getsockname()[1]))
        finally:
            closed.close()
        client = http.client.HTTPConnection("127.0.0.1", common.port_of(engine.addresses["_admin"]), timeout=10)

        def scrape(path):
            client.request("GET", path)
            response = client.getresponse()
            body = response.read()
            if response.status != 200:
                raise common.Broken(f"{path} answered {response.status}: {body[:200]!r}")
            return body

        for i in range(rules):
            connect_once(common.port_of(proxy), f"r{i}.bench.test")
        text = scrape("/metrics")
        series = sum(1 for line in text.splitlines() if line and not line.startswith(b"#"))
        for _ in range(min(50, scrapes)):
            scrape("/metrics")
        cpu_before, wall_before = common.cpu_seconds(engine.pid), time.perf_counter()
        for _ in range(scrapes):
            scrape("/metrics")
        cpu = common.cpu_seconds(engine.pid) - cpu_before
        wall = time.perf_counter() - wall_before
        client.close()
    per_scrape_us = cpu / scrapes * 1e6
    rows = [[f"{rules} rules, {upstreams} upstreams", scrapes, len(text), series, f"{per_scrape_us:.0f}",
             f"{wall / scrapes * 1e6:.0f}"]]
    met = "met" if per_scrape_us < TARGET_US else "NOT met"
    common.print_table("Admin /metrics scrape", ["service", "scrapes", "bytes", "series", "engine CPU µs/scrape",
                                                 "wall µs/scrape"], rows,
                       [f"target: under {TARGET_US} µs of engine CPU per scrape: {met}"])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="a small service and a few scrapes: checks that it works")
    parser.add_argument("--rules", type=int, default=1000)
    parser.add_argument("--upstreams", type=int, default=100)
    parser.add_argument("--scrapes", type=int, default=2000)
    return common.main_guard(lambda: run(parser.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
