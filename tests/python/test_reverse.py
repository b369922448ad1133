"""Reverse tunnels end to end: a reverse server and a reverse client of one service carry an
external client's bytes to a loopback target, plain, under TLS and under mutual TLS with
openssl-made certificates, and a wrong password gets one 0x00 byte and a close; the vexo backward
mode does the same with the engine on both ends, directly and through tinyproxy and microsocks as
jumps, and from a translated vexo command line through PyConnection."""

import os
import socket
import struct
import subprocess
import time

import pytest

import _oxbrow
import oxbrow_support
from helpers import tunnel_config, wait_listening
from oxbrow_support import LoopbackPeer, Origin, free_port, peer_env, require, self_signed_certificate


def exchange(port, payload, timeout=10.0):
    """Connects to 127.0.0.1:port until a ready channel answers with the payload back. A backward
    server binds once the service runs, so a refused connection is tried again. The client does
    not half-close: HTTP and SOCKS5 jump proxies end both directions at the first end."""
    deadline = time.monotonic() + timeout
    last = b""
    while time.monotonic() < deadline:
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=2)
        except ConnectionRefusedError:
            time.sleep(0.05)
            continue
        with conn:
            conn.sendall(payload)
            got = b""
            try:
                while len(got) < len(payload) and (chunk := conn.recv(65536)):
                    got += chunk
            # A channel that its client dropped as it was paired (its route refused, say) cuts the
            # request it was handed, and says so with a reset.
            except (socket.timeout, ConnectionResetError):
                pass
            if got == payload:
                return got
            last = got
        time.sleep(0.05)
    return last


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


def backward_config(control, external, target, server_uri=None, client_password="secret"):
    """The same tunnel on the vexo backward wire, optionally through a chain of jumps."""
    chain = f'server_uri = "{server_uri}"\n' if server_uri else ""
    return tunnel_config(control, external, target, server_tls="vexo_compat = true\n",
                         client_tls=f"vexo_compat = true\n{chain}", password=client_password)


@pytest.fixture
def jump(request, tmp_path):
    """The jump proxy of the backward chain: none, tinyproxy (HTTP CONNECT) or microsocks (SOCKS5)."""
    kind = request.param
    if kind == "direct":
        yield lambda control: None
        return
    scheme = "http" if kind == "tinyproxy" else "socks5"
    with (oxbrow_support.tinyproxy(tmp_path) if kind == "tinyproxy" else oxbrow_support.microsocks()) as proxy:
        yield lambda control: f"http://127.0.0.1:{control}__{scheme}://127.0.0.1:{proxy.port}"


@pytest.mark.parametrize("jump", ["direct", "tinyproxy", "microsocks"], indirect=True)
def test_backward_channels_carry_external_clients_with_the_engine_on_both_ends(jump):
    control, external = free_port(), free_port()
    with LoopbackPeer() as target:
        config = _oxbrow.PyOxbrowConfig.from_toml(backward_config(control, external, target.port, jump(control)))
        with _oxbrow.PyOxbrowService(config).start():
            for payload in (b"through the channel\n", b"x" * 100000):
                assert exchange(external, payload) == payload


def test_a_backward_server_admits_no_channel_with_wrong_credentials():
    control, external = free_port(), free_port()
    with LoopbackPeer() as target:
        config = _oxbrow.PyOxbrowConfig.from_toml(
            backward_config(control, external, target.port, client_password="wrong"))
        with _oxbrow.PyOxbrowService(config).start():
            wait_listening(external)
            # Refused channels never reach the pool: an external client waits, silent.
            assert exchange(external, b"hello", timeout=1.0) == b""


@pytest.mark.parametrize("listener", ["fixed port", "port 0", "unix socket"])
def test_a_translated_backward_chain_carries_a_stream_through_py_connection(listener, tmp_path):
    curl = require("curl")
    # The backward server also binds the port after its channel port, for external clients.
    control, fixed = free_port(run=2), free_port()
    local, scheme, target = {
        "fixed port": (f"http://127.0.0.1:{fixed}", "http",
                       f'default_target_host = "127.0.0.1"\ndefault_target_port = {fixed}\n'),
        # Known only once bound: the client names the listener and reaches it where it was bound.
        "port 0": ("http://127.0.0.1:0", "http", 'default_target_listener = "vexo-local-0"\n'),
        "unix socket": (f"unix://{tmp_path}/local.sock", "socks5h", 'default_target_listener = "vexo-local-0"\n'),
    }[listener]
    server_args = ["-l", f"backward://u:p@127.0.0.1:{control}"]
    client_args = ["-l", local, "-r", f"http+in://u:p@127.0.0.1:{control}"]
    assert target + "vexo_compat = true\n" in _oxbrow.translate_vexo_args(client_args).toml
    with Origin() as origin, _oxbrow.PyConnection(server_args) as server, _oxbrow.PyConnection(client_args) as client:
        # External clients reach the backward server beside its channel port and are served by the
        # client side's own listener, as vexo serves them.
        proxy = f"{scheme}://127.0.0.1:{control + 1}"
        deadline = time.monotonic() + 15
        while True:
            fetched = subprocess.run([curl, "-sS", "--max-time", "5", "-x", proxy, origin.url("/backward")],
                                     capture_output=True, text=True, timeout=30, env=peer_env())
            if fetched.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert fetched.stdout == "hello from origin", fetched.stderr
        assert origin.seen[-1]["path"] == "/backward"


def test_a_translated_backward_client_without_a_local_listener_is_refused():
    with pytest.raises(_oxbrow.ConnectionError) as err:
        _oxbrow.PyConnection(["-l", "backward://127.0.0.1:9", "-r", "http+in://u:secret@127.0.0.1:9"])
    assert str(err.value) == ("translation failed: invalid vexo arguments: backward upstream "
                              "'http+in://****:****@127.0.0.1:9' needs a local listener to serve its channels; add one with -l")


def test_routing_rules_can_refuse_a_reverse_client_its_target():
    control, external = free_port(), free_port()
    connections = []

    def record(conn):
        connections.append(conn)

    refuse = '\n[[rules]]\nid = "no-tunnels"\nmatch = { transport = "reverse_tcp" }\nreject = "blocked"\n'
    with LoopbackPeer(record) as target:
        config = _oxbrow.PyOxbrowConfig.from_toml(tunnel_config(control, external, target.port) + refuse)
        with _oxbrow.PyOxbrowService(config).start():
            assert exchange(external, b"refused\n", timeout=1.0) == b""
    assert connections == []


def test_the_admin_reverse_page_shows_the_running_server_and_its_counters():
    control, external = free_port(), free_port()
    # The client dials its target as soon as it is admitted; a live target keeps that one control
    # connection open. A refused one would make the client reconnect, each time leaving the pool.
    with LoopbackPeer() as target, _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(
            tunnel_config(control, external, target.port) + '\n[admin]\nbind = "127.0.0.1:0"\n')).start() as handle:
        admin = handle.bound_addresses()["_admin"]
        deadline = time.monotonic() + 10
        while True:
            page = subprocess.run([require("curl"), "-sS", "-m", "5", f"http://{admin}/-/reverse"], env=peer_env(),
                                  capture_output=True, check=True, text=True).stdout
            if '"active_control":1' in page or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert page == ('{"servers":[{"active_control":1,"active_streams":0,'
                        f'"control_bind":"127.0.0.1:{control}","denied_bind":0,"dropped_pending_limit":0,'
                        '"dropped_stream_limit":0,"id":"edge","pending_external":0}],"totals":{"server_count":1}}')


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("wire", ["native", "vexo"])
@pytest.mark.parametrize("credentials", [True, False], ids=["login", "no credentials"])
@pytest.mark.parametrize("leaving", ["close", "reset"])
def test_control_connections_whose_clients_left_give_their_places_back(wire, credentials, leaving):
    """A reverse client on a flapping network logs in and goes, many more times than the server
    holds control connections, and no external client ever comes to find them dead. A vexo
    backward channel opens with the bare credentials and gets no acknowledgement."""
    control, external = free_port(), free_port()
    vexo = wire == "vexo"
    server = tunnel_config(control, external, 9, server_tls="vexo_compat = true\n" if vexo else "")
    server = server.split("[[reverse_clients]]")[0]
    if not credentials:
        server = server.replace('auth_username = "user"\nauth_password = "secret"\n', "")
    config = _oxbrow.PyOxbrowConfig.from_toml(server + '[routing]\ndefault = "direct"\n')
    login = (b"user:secret" if vexo else b"user:secret\n") if credentials else b""

    def open_end():
        conn = socket.create_connection(("127.0.0.1", control), timeout=5)
        conn.sendall(login)
        if not vexo:
            assert conn.recv(1) == b"\x01"
        return conn

    with _oxbrow.PyOxbrowService(config).start():
        wait_listening(control)
        start = open_descriptors()
        for _ in range(300):
            with open_end() as conn:
                if leaving == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        deadline = time.monotonic() + 10
        while (held := open_descriptors() - start) > 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert held <= 2
        with open_end() as fresh, socket.create_connection(("127.0.0.1", external), timeout=5) as client:
            client.sendall(b"ping")
            assert fresh.recv(4) == b"ping"


@pytest.mark.parametrize("taken", [0, 1], ids=["channel port", "external port"])
def test_a_backward_server_that_cannot_bind_either_port_fails_the_start(taken):
    control = free_port(run=2)
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", control + taken))
        busy.listen()
        with pytest.raises(_oxbrow.ConnectionError) as err:
            _oxbrow.PyConnection(["-l", f"backward://127.0.0.1:{control}"])
        # Beside a listener that binds, the service serves on it without the backward server.
        with _oxbrow.PyConnection(["-l", "http://127.0.0.1:0", "-l", f"backward://127.0.0.1:{control}"]) as beside:
            assert not beside.sockname.endswith(":0")
    assert str(err.value).startswith(
        f"startup failed: startup error: listener bind error on 127.0.0.1:{control}, 127.0.0.1:{control + 1}: "), str(err.value)
    assert "Address already in use" in str(err.value)
