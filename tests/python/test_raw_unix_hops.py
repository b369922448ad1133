"""Raw and Unix hops end to end: the stream to the hop's endpoint is the tunnel, so a SOCKS5 client
of the engine reaches whatever listens there, whatever target it asked for, and the bytes arrive
with no header of ours in front."""

import contextlib
import os
import socket
import threading

import _oxbrow
from helpers import bound_port, socks5_connect, socks_through_upstream
from oxbrow_support import LoopbackPeer, echo


@contextlib.contextmanager
def unix_echo(path):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(8)

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                echo(conn)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield
    finally:
        server.shutdown(socket.SHUT_RDWR)
        server.close()
        thread.join(timeout=5)


def round_trip(uri):
    with _oxbrow.PyOxbrowService.from_toml(socks_through_upstream(uri)).start() as handle:
        port = bound_port(handle)
        # The target is not sent anywhere: port 9 has nothing listening.
        with socks5_connect(port, 9) as sock:
            sock.sendall(b"first bytes, unframed")
            assert sock.recv(64) == b"first bytes, unframed"


def test_raw_hop_is_the_stream_to_its_endpoint():
    with LoopbackPeer() as peer:
        round_trip(f"raw://127.0.0.1:{peer.port}")


def test_unix_hop_is_the_stream_to_its_socket(tmp_path):
    path = os.path.join(tmp_path, "echo.sock")
    with unix_echo(path):
        round_trip(f"unix://{path}")
