"""test_upstream_connect: the URI read as a URL, credentials masked, and one TCP connect per
address within the timeout, against loopback only."""

import math

import pytest

import _oxbrow
from oxbrow_support import LoopbackPeer

KEYS = ["host", "port", "scheme", "has_auth", "redacted_uri", "connected", "latency_us", "error"]


def test_a_closed_port_is_reported_not_raised():
    result = _oxbrow.test_upstream_connect("socks5://u:p@127.0.0.1:1", 1.0)
    assert list(result) == KEYS
    assert result["host"] == "127.0.0.1" and result["port"] == 1 and result["scheme"] == "socks5"
    assert result["has_auth"] is True
    assert result["redacted_uri"] == "socks5://****@127.0.0.1:1"
    assert result["connected"] is False and result["latency_us"] is None
    assert result["error"].startswith("connect to 127.0.0.1:1 failed: ")


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_a_listening_peer_connects_and_reports_latency(host):
    with LoopbackPeer(host=host) as peer:
        shown = f"[{host}]" if ":" in host else host
        result = _oxbrow.test_upstream_connect(uri=f"HTTP://{shown}:{peer.port}/path?q=1#f", timeout_secs=5)
        assert result["scheme"] == "http" and result["host"] == shown and result["port"] == peer.port
        assert result["redacted_uri"] == f"http://{shown}:{peer.port}" and result["has_auth"] is False
        assert result["connected"] is True and result["error"] is None
        assert isinstance(result["latency_us"], int) and result["latency_us"] >= 0


@pytest.mark.parametrize(("uri", "port"), [
    ("https://127.0.0.1", 443), ("http://127.0.0.1:80", 80), ("ws://127.0.0.1:80", 80), ("ws://127.0.0.1", 0),
    ("socks4a://127.0.0.1", 1080), ("ss://127.0.0.1", 8388), ("trojan://127.0.0.1", 443), ("x://127.0.0.1", 0),
])
def test_ports_come_from_the_uri_or_the_scheme(uri, port):
    assert _oxbrow.test_upstream_connect(uri, 0)["port"] == port


@pytest.mark.parametrize("uri", ["socks5://u@127.0.0.1:1", "socks5://:p@127.0.0.1:1"])
def test_either_credential_counts(uri):
    result = _oxbrow.test_upstream_connect(uri, 0)
    assert result["has_auth"] is True and result["redacted_uri"] == "socks5://****@127.0.0.1:1"


def test_a_zero_timeout_fails_every_attempt():
    result = _oxbrow.test_upstream_connect("http://127.0.0.1:9", 0)
    assert result["connected"] is False and result["error"].startswith("connect to 127.0.0.1:9 failed: ")


def test_ipv6_errors_name_the_bracketed_address():
    result = _oxbrow.test_upstream_connect("socks5://[::1]:1", 1.0)
    assert result["host"] == "[::1]" and result["error"].startswith("connect to [::1]:1 failed: ")


def test_refusals_in_order():
    with pytest.raises(ValueError, match="^invalid URI: "):
        _oxbrow.test_upstream_connect("not a uri", -1.0)
    with pytest.raises(ValueError, match="^URI has no host$"):
        _oxbrow.test_upstream_connect("socks5:127.0.0.1:1080", 1.0)
    with pytest.raises(ValueError, match="^cannot convert float seconds to Duration: value is negative$"):
        _oxbrow.test_upstream_connect("socks5://127.0.0.1:1", -math.inf)
    for bad in (math.nan, math.inf, 2.0 ** 64):
        with pytest.raises(ValueError, match="^cannot convert float seconds to Duration: value is either too big or NaN$"):
            _oxbrow.test_upstream_connect("socks5://127.0.0.1:1", bad)
    with pytest.raises(TypeError):
        _oxbrow.test_upstream_connect("socks5://127.0.0.1:1", "soon")
    assert _oxbrow.test_upstream_connect("socks5://127.0.0.1:1", -0.0)["connected"] is False
