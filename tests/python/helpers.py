"""Loopback fixtures shared by the end-to-end tests: an HTTP origin and small config builders."""

import http.server
import os
import shutil
import socketserver
import threading


class _Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802 (the standard handler's name)
        self.server.seen.append({"path": self.path, "headers": dict(self.headers.items())})
        body = b"hello from origin"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Origin:
    """A threaded HTTP server on 127.0.0.1 with an ephemeral port, recording what it saw."""

    def __init__(self):
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), _Origin)
        self.server.daemon_threads = True
        self.server.seen = []
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    @property
    def seen(self):
        return self.server.seen


def peer_env():
    """The environment for peers and clients: the sanitizer runtime preloaded into the
    interpreter that hosts the engine must not reach programs that are not ours."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def require(binary):
    path = shutil.which(binary)
    if path is None:
        raise AssertionError(f"test peer '{binary}' is not installed (scripts/deps.sh installs it)")
    return path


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
