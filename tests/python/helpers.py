"""Config builders of the end-to-end tests (the origin, the peers and the child processes are in
tests/support/python/oxbrow_support.py)."""

import socket
import struct
import time


def bound_port(handle, name="main"):
    """The port the listener `name` of a running service is bound to."""
    return int(handle.bound_addresses()[name].rsplit(":", 1)[1])


def listener_config(protocols=("http", "socks4", "socks5"), extra=""):
    quoted = ", ".join(f'"{p}"' for p in protocols)
    return f"""version = 1

[[listeners]]
name = "main"
bind = "127.0.0.1:0"
protocols = [{quoted}]
{extra}
[routing]
default = "direct"
"""


def through_upstream(uri):
    """The upstream `uri` and the routing that sends every connection through it, to follow the
    listeners of a configuration."""
    return f"""
[[upstreams]]
id = "up"
uri = "{uri}"

[[upstream_groups]]
id = "via"
members = ["up"]

[routing]
default = "via"
"""


def socks_through_upstream(uri):
    """A SOCKS5 listener whose every connection goes through the one upstream `uri`."""
    return """version = 1

[[listeners]]
name = "main"
bind = "127.0.0.1:0"
protocols = ["socks5"]
""" + through_upstream(uri)


def socks5_request(port, target_port, timeout=20):
    """A CONNECT to 127.0.0.1:`target_port` through the SOCKS5 listener on `port`: the socket
    past the reply, and the reply's code."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.sendall(b"\x05\x01\x00")
    assert sock.recv(2) == b"\x05\x00"
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port))
    reply = b""
    while len(reply) < 10:
        chunk = sock.recv(10 - len(reply))
        assert chunk, "closed during the SOCKS5 reply"
        reply += chunk
    return sock, reply[1]


def socks5_connect(port, target_port, timeout=20):
    """A socket through the SOCKS5 listener on `port` to 127.0.0.1:`target_port`, past the reply."""
    sock, code = socks5_request(port, target_port, timeout)
    assert code == 0, code
    return sock


def wait_listening(port, timeout=10.0):
    """Returns once something accepts connections on 127.0.0.1:`port`, such as a server the
    service binds after its start returned."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except ConnectionRefusedError:
            assert time.monotonic() < deadline, f"nothing listens on {port}"
            time.sleep(0.05)


def tunnel_config(control, external, target, server_tls="", client_tls="", password="secret"):
    """A reverse server and a reverse client of one service, the client carrying each external
    client to `target`. `server_tls` and `client_tls` end the server and the client entry: keys,
    then sub-tables."""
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
