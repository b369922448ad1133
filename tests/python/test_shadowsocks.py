"""Shadowsocks against shadowsocks-libev, both ways, for every AEAD method."""

import subprocess
import time

import pytest

import _oxbrow
from helpers import bound_port, socks_through_upstream
from oxbrow_support import Origin, peer_env, require, ss_local, ss_server

METHODS = ["aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"]
PASSWORD = "s3cret pass"


def shadowsocks_listener(method, password=PASSWORD):
    return f"""version = 1

[[listeners]]
name = "ss"
bind = "127.0.0.1:0"
protocols = ["shadowsocks"]
[listeners.shadowsocks]
method = "{method}"
password = "{password}"

[routing]
default = "direct"
"""


def fetch_through_socks(port, url):
    curl = require("curl")
    return subprocess.run([curl, "-sS", "--max-time", "10", "--socks5-hostname", f"127.0.0.1:{port}", url],
                          capture_output=True, env=peer_env(), timeout=30)


def assert_reaches_origin(socks_port, origin, path):
    result = fetch_through_socks(socks_port, origin.url(path))
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"hello from origin"
    assert [r["path"] for r in origin.seen] == [path]


def shadowsocks_counter(handle, name):
    for line in handle.metrics_text().splitlines():
        sample = line.split()
        # The renderer may add its own "_total" to a counter family's sample.
        if not line.startswith("#") and sample and sample[0] in (name, name + "_total"):
            return float(sample[1])
    raise AssertionError(f"{name} is not in the metrics")


def settled_counter(handle, name, expected, timeout=10):
    """The counter once it reads `expected`, or its last value after `timeout` seconds: a
    session's levels fall when its connection ends, a moment after the client is done."""
    deadline = time.monotonic() + timeout
    while True:
        value = shadowsocks_counter(handle, name)
        if value == expected or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


@pytest.mark.parametrize("method", METHODS)
def test_ss_local_reaches_the_origin_through_our_listener(method):
    with Origin() as origin:
        handle = _oxbrow.PyOxbrowService.from_toml(shadowsocks_listener(method)).start()
        with handle, ss_local(bound_port(handle, "ss"), method, PASSWORD) as local:
            assert_reaches_origin(local.port, origin, "/through-listener")
            assert shadowsocks_counter(handle, "oxbrow_shadowsocks_tcp_sessions_total") == 1
            assert settled_counter(handle, "oxbrow_shadowsocks_tcp_sessions_active", 0) == 0


@pytest.mark.parametrize("method", METHODS)
def test_our_hop_reaches_the_origin_through_ss_server(method):
    with Origin() as origin, ss_server(method, PASSWORD) as server:
        uri = f"ss://{method}:s3cret%20pass@127.0.0.1:{server.port}"
        with _oxbrow.PyOxbrowService.from_toml(socks_through_upstream(uri)).start() as handle:
            assert_reaches_origin(bound_port(handle, "main"), origin, "/through-hop")
            assert shadowsocks_counter(handle, "oxbrow_shadowsocks_tcp_upstream_sessions_total") == 1
            assert settled_counter(handle, "oxbrow_shadowsocks_tcp_active_flows", 0) == 0


def test_a_wrong_password_closes_silently_and_counts_a_decrypt_failure():
    with Origin() as origin:
        handle = _oxbrow.PyOxbrowService.from_toml(shadowsocks_listener("aes-256-gcm")).start()
        with handle, ss_local(bound_port(handle, "ss"), "aes-256-gcm", "not the password") as local:
            result = fetch_through_socks(local.port, origin.url("/"))
            assert result.returncode != 0
            assert result.stdout == b""
            assert shadowsocks_counter(handle, "oxbrow_shadowsocks_tcp_decrypt_failures_total") == 1
            assert shadowsocks_counter(handle, "oxbrow_shadowsocks_tcp_sessions_total") == 0
        assert origin.seen == []


def test_a_legacy_method_is_refused_on_both_sides_when_the_document_loads():
    legacy = ("legacy stream cipher 'rc4-md5' is not supported; use an AEAD method "
              "(aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305)")
    for doc, field in ((socks_through_upstream("ss://rc4-md5:pw@127.0.0.1:8388"), "upstreams[0]"),
                       (shadowsocks_listener("rc4-md5"), "listeners[0].shadowsocks.method")):
        with pytest.raises(_oxbrow.ConfigError) as info:
            _oxbrow.PyOxbrowService.from_toml(doc)
        assert str(info.value) == f"config error: configuration error at {field}: {legacy}"


def test_our_ssr_hop_reaches_the_origin_through_our_ssr_listener_from_a_document():
    listener = """version = 1

[[listeners]]
name = "ssr"
bind = "127.0.0.1:0"
protocols = ["ssr"]
[listeners.ssr]
plugins = ["http_simple", "origin"]
auth_prefix = "k3y"

[routing]
default = "direct"
"""
    with Origin() as origin, _oxbrow.PyOxbrowService.from_toml(listener).start() as server:
        uri = f"ssr://127.0.0.1:{bound_port(server, 'ssr')}/http_simple,origin#k3y"
        with _oxbrow.PyOxbrowService.from_toml(socks_through_upstream(uri)).start() as handle:
            assert_reaches_origin(bound_port(handle, "main"), origin, "/through-ssr")
