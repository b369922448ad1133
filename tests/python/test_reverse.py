"""Reverse tunnels end to end in one service: a reverse server and a reverse client of the same
configuration carry an external client's bytes to a loopback target, plain, under TLS and under
mutual TLS with openssl-made certificates; a wrong password gets one 0x00 byte and a close."""

import socket
import time

import pytest

import _oxbrow
from oxbrow_support import LoopbackPeer, self_signed_certificate


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def exchange(port, payload, timeout=10.0):
    """Connects to 127.0.0.1:port until a ready control connection answers with the payload back."""
    deadline = time.monotonic() + timeout
    last = b""
    while time.monotonic() < deadline:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as conn:
            conn.sendall(payload)
            conn.shutdown(socket.SHUT_WR)
            got = b""
            try:
                while chunk := conn.recv(65536):
                    got += chunk
            except socket.timeout:
                pass
            if got == payload:
                return got
            last = got
        time.sleep(0.05)
    return last


def tunnel_config(control, external, target, server_tls="", client_tls="", password="secret"):
    return f"""version = 1

[[reverse_servers]]
id = "edge"
control_bind = "127.0.0.1:{control}"
external_bind = "127.0.0.1:{external}"
auth_username = "user"
auth_password = "secret"
{server_tls}
[[reverse_clients]]
id = "inside"
server_addr = "127.0.0.1:{control}"
auth_username = "user"
auth_password = "{password}"
default_target_host = "127.0.0.1"
default_target_port = {target}
reconnect_initial = "50ms"
{client_tls}
[routing]
default = "direct"
"""


def certificates(tmp_path):
    (tmp_path / "server").mkdir()
    (tmp_path / "client").mkdir()
    return self_signed_certificate(tmp_path / "server"), self_signed_certificate(tmp_path / "client")


@pytest.mark.parametrize("security", ["plain", "tls", "mutual-tls"])
def test_external_clients_reach_the_target_through_the_tunnel(tmp_path, security):
    (server_cert, server_key), (client_cert, client_key) = certificates(tmp_path)
    server_tls = client_tls = ""
    if security != "plain":
        server_tls = f'[reverse_servers.tls]\ncert = "{server_cert}"\nkey = "{server_key}"\n'
        client_tls = f'[reverse_clients.tls]\nserver_name = "127.0.0.1"\nca = "{server_cert}"\n'
    if security == "mutual-tls":
        server_tls += f'client_ca = "{client_cert}"\nrequire_client_cert = true\n'
        client_tls += f'client_cert = "{client_cert}"\nclient_key = "{client_key}"\n'
    control, external = free_port(), free_port()
    with LoopbackPeer() as target:
        config = _oxbrow.PyOxbrowConfig.from_toml(tunnel_config(control, external, target.port, server_tls, client_tls))
        with _oxbrow.PyOxbrowService(config).start():
            for payload in (b"first stream\n", b"second stream " * 1000):
                assert exchange(external, payload) == payload


def test_a_wrong_password_gets_exactly_a_zero_byte_and_a_close():
    control, external = free_port(), free_port()
    with LoopbackPeer() as target:
        config = _oxbrow.PyOxbrowConfig.from_toml(tunnel_config(control, external, target.port, password="wrong"))
        with _oxbrow.PyOxbrowService(config).start():
            with socket.create_connection(("127.0.0.1", control), timeout=5) as conn:
                conn.sendall(b"user:guess\n")
                got = b""
                while chunk := conn.recv(16):
                    got += chunk
            assert got == b"\x00"
