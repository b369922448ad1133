"""Unix-socket listeners end to end through the module: the listener table read from TOML, real
clients on the socket, the socket file gone with the service."""

import os
import stat
import subprocess

import _oxbrow
from oxbrow_support import Origin, peer_env, require


def unix_config(path):
    return f"""version = 1

[[listeners]]
name = "local"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]

[listeners.unix]
path = "{path}"
mode = 0o660

[routing]
default = "direct"
"""


def test_unix_listener_serves_socat_and_curl_and_removes_its_socket(tmp_path):
    curl, socat = require("curl"), require("socat")
    path = str(tmp_path / "proxy.sock")
    with Origin() as origin:
        service = _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(unix_config(path)))
        with service.start() as handle:
            assert stat.S_ISSOCK(os.lstat(path).st_mode)
            assert stat.S_IMODE(os.lstat(path).st_mode) == 0o660
            out = subprocess.run([curl, "-sS", "--max-time", "10", "-x", f"socks5://localhost{path}", origin.url()],
                                 capture_output=True, text=True, env=peer_env())
            assert out.stdout == "hello from origin", out.stderr
            target = f"127.0.0.1:{origin.port}"
            request = f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"
            out = subprocess.run([socat, "-t", "5", "-", f"UNIX-CONNECT:{path}"], input=request,
                                 capture_output=True, text=True, env=peer_env(), timeout=30)
            assert "hello from origin" in out.stdout, out.stderr
            assert "oxbrow_unix_listener_connections_accepted_total" in handle.metrics_text()
        assert not os.path.lexists(path)
