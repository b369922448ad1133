#!/usr/bin/python3
"""Bulk throughput of an outbound stream from Python through a SOCKS5 upstream (microsocks) to a
loopback origin, in 64 KiB pieces: the engine's PyOutboundStream against a blocking Python
socket that python3-socks opens through the same upstream, in one run.

The origin is a child interpreter: for an upload it reads the announced number of bytes and
answers one byte; for a download it sends them and closes. Prints one Markdown table of medians
and the ratio of the engine to the socket (target: at least 1.00).
"""

import argparse
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402 (after the path it comes from)

MIB = 1 << 20
PIECE = 64 * 1024

ORIGIN = r"""
import socket, struct, sys, threading
PIECE = 64 * 1024
CHUNK = bytes(PIECE)

def serve(conn):
    with conn:
        head = b""
        while len(head) < 9:
            got = conn.recv(9 - len(head))
            if not got:
                return
            head += got
        kind, size = head[:1], struct.unpack("!Q", head[1:])[0]
        if kind == b"U":
            left = size
            while left:
                got = conn.recv_into(bytearray(min(left, 1 << 20)))
                if not got:
                    return
                left -= got
            conn.sendall(b"k")
        else:
            view = memoryview(CHUNK)
            while size:
                n = conn.send(view[:min(size, PIECE)])
                size -= n

server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
print(f"port {server.getsockname()[1]}", flush=True)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""


class EngineClient:
    """PyOutboundStream through the upstream."""

    label = "engine PyOutboundStream"

    def __init__(self, socks_port):
        import _oxbrow

        self.connector = _oxbrow.PyOutboundConnector.from_toml(
            f'version = 1\n[[upstreams]]\nid = "bench"\nuri = "socks5://127.0.0.1:{socks_port}"\n')

    def connect(self, port):
        return self.connector.connect_tcp("127.0.0.1", port, 10.0)

    @staticmethod
    def send(stream, data):
        stream.sendall(data)

    @staticmethod
    def recv(stream, n):
        return stream.read(n)


class SocketClient:
    """A blocking socket of python3-socks through the upstream."""

    label = "python3-socks socket"

    def __init__(self, socks_port):
        import socks

        self.socks = socks
        self.socks_port = socks_port

    def connect(self, port):
        sock = self.socks.socksocket()
        sock.set_proxy(self.socks.SOCKS5, "127.0.0.1", self.socks_port)
        sock.connect(("127.0.0.1", port))
        return sock

    @staticmethod
    def send(sock, data):
        sock.sendall(data)

    @staticmethod
    def recv(sock, n):
        return sock.recv(n)


def upload(client, port, size):
    conn = client.connect(port)
    try:
        piece = bytes(PIECE)
        start = time.perf_counter()
        client.send(conn, b"U" + struct.pack("!Q", size))
        left = size
        while left:
            chunk = piece if left >= PIECE else piece[:left]
            client.send(conn, chunk)
            left -= len(chunk)
        if client.recv(conn, 1) != b"k":
            raise common.Broken(f"{client.label}: the origin did not confirm the upload")
        return size / (time.perf_counter() - start)
    finally:
        conn.close()


def download(client, port, size):
    conn = client.connect(port)
    try:
        start = time.perf_counter()
        client.send(conn, b"D" + struct.pack("!Q", size))
        got = 0
        while got < size:
            chunk = client.recv(conn, PIECE)
            if not chunk:
                raise common.Broken(f"{client.label}: the stream ended after {got} of {size} bytes")
            got += len(chunk)
        return size / (time.perf_counter() - start)
    finally:
        conn.close()


def run(args):
    size = (4 * MIB) if args.smoke else args.size_mib * MIB
    repeat = 1 if args.smoke else args.repeat
    sys.path.insert(0, str(common.module_dir()))
    with common.workdir() as tmp, common.Processes(tmp) as procs:
        socks_peer = common.start_microsocks(procs)
        origin = procs.start("origin", [common.ENGINE_PYTHON, "-c", ORIGIN], stdout=True)
        line = origin.read_line(10)
        if not line.startswith("port "):
            raise common.Broken(f"the origin answered {line!r}")
        origin_port = int(line.split()[1])
        clients = [EngineClient(socks_peer.port), SocketClient(socks_peer.port)]
        results = {}
        for client in clients:
            for direction, measure in (("upload", upload), ("download", download)):
                speeds = [measure(client, origin_port, size) for _ in range(repeat)]
                results[(client.label, direction)] = common.median(speeds)
                print(f"  {client.label} {direction}: {results[(client.label, direction)] / MIB:,.0f} MiB/s",
                      file=sys.stderr, flush=True)
    rows = []
    notes = ["Target: the engine at least as fast as the socket in both directions."]
    for direction in ("upload", "download"):
        mine = results[(clients[0].label, direction)]
        theirs = results[(clients[1].label, direction)]
        rows.append([direction, f"{mine / MIB:,.0f}", f"{theirs / MIB:,.0f}", common.ratio(mine, theirs)])
        notes.append(f"- {direction}: {mine / theirs:.2f}x the socket ({'met' if mine >= theirs else 'SHORT'})")
    common.print_table(
        f"Outbound stream from Python through microsocks: {size // MIB} MiB in 64 KiB pieces, median of {repeat}",
        ["direction", "PyOutboundStream MiB/s", "python3-socks MiB/s", "engine / socket"],
        rows,
        notes,
    )
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=512, help="bytes per transfer, in MiB (default 512)")
    parser.add_argument("--repeat", type=int, default=3, help="transfers per path and direction (default 3)")
    parser.add_argument("--smoke", action="store_true", help="4 MiB once: only checks that everything works")
    args = parser.parse_args()
    return common.main_guard(lambda: run(args))


if __name__ == "__main__":
    sys.exit(main())
