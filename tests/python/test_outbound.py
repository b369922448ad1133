"""PyOutboundConnector and PyOutboundStream: streams through microsocks and tinyproxy to a loopback
echo, the read limits, the closed and end-of-stream states, and the connector's checks."""

import contextlib
import math
import socket
import threading

import pytest

import _oxbrow
import oxbrow_support
from oxbrow_support import LoopbackPeer, echo, ss_server

MAX = 16777216


def upstreams_toml(*uris):
    blocks = "".join(f'[[upstreams]]\nid = "u{i}"\nuri = "{uri}"\n' for i, uri in enumerate(uris))
    return "version = 1\n" + blocks


@pytest.fixture(scope="module")
def microsocks():
    with oxbrow_support.microsocks() as socks:
        yield socks


@pytest.fixture(scope="module")
def tinyproxy(tmp_path_factory):
    with oxbrow_support.tinyproxy(tmp_path_factory.mktemp("tinyproxy")) as proxy:
        yield proxy


@pytest.fixture(scope="module")
def via_socks(microsocks):
    return _oxbrow.PyOutboundConnector.from_toml(upstreams_toml(f"socks5://127.0.0.1:{microsocks.port}"))


@contextlib.contextmanager
def open_stream(connector, handler=echo):
    """A stream to a loopback peer running `handler`; closed when the block ends."""
    with LoopbackPeer(handler) as peer:
        stream = connector.connect_tcp("127.0.0.1", peer.port, 10.0)
        try:
            yield stream
        finally:
            stream.close()


@pytest.mark.parametrize("kind", ["socks5", "http"])
def test_streams_reach_an_echo_through_each_upstream(kind, microsocks, tinyproxy):
    port = microsocks.port if kind == "socks5" else tinyproxy.port
    connector = _oxbrow.PyOutboundConnector.from_toml(upstreams_toml(f"{kind}://127.0.0.1:{port}",
                                                                     "socks5://127.0.0.1:1__http://127.0.0.1:2"))
    assert connector.upstream_count() == 2
    assert connector.preview_connect(host="", port=443) == {"target_host": "", "target_port": 443, "hop_count": 1}
    with LoopbackPeer() as echo:
        stream = connector.connect_tcp("127.0.0.1", echo.port)
        with stream as entered:
            assert entered is stream
            assert stream.peername == f"127.0.0.1:{port}" and stream.sockname is None
            assert stream.get_extra_info("hop_count", None) == "1"
            assert repr(stream) == f'OutboundStream(peername=Some("127.0.0.1:{port}"), hop_count=1, closed=false)'
            payload = bytes(range(256)) * 1024
            stream.sendall(payload)
            stream.drain()
            assert stream.readexactly(len(payload)) == payload
            assert stream.write(b"ping") == 4
            assert stream.readexactly(4) == b"ping"
        assert stream.closed and stream.is_closing()
        assert repr(stream).endswith("closed=true)")


def test_a_stream_outlives_its_connector(microsocks):
    connector = _oxbrow.PyOutboundConnector.from_toml(upstreams_toml(f"socks5://127.0.0.1:{microsocks.port}"))
    with LoopbackPeer() as echo:
        stream = connector.connect_tcp("127.0.0.1", echo.port)
        del connector
        stream.sendall(b"still here")
        assert stream.readexactly(10) == b"still here"
        stream.close()


def test_read_limits_come_before_the_stream_state(via_socks):
    with open_stream(via_socks) as stream:
        stream.close()
        with pytest.raises(ValueError, match=r"^read length 16777217 exceeds maximum 16777216$"):
            stream.read(MAX + 1)
        with pytest.raises(ValueError, match=r"^readexactly length 16777217 exceeds maximum 16777216$"):
            stream.readexactly(MAX + 1)
        with pytest.raises(ValueError, match=r"^read length must be -1 or non-negative$"):
            stream.read(-2)
        with pytest.raises(OverflowError):
            stream.readexactly(-1)
        for call in (lambda: stream.read(0), lambda: stream.readexactly(0), lambda: stream.write(b""),
                     lambda: stream.sendall(b"x"), stream.drain, stream.write_eof):
            with pytest.raises(_oxbrow.ConnectionClosedError, match="^outbound stream is closed$"):
                call()
        assert stream.close() is None and stream.wait_closed() is None
        assert stream.__exit__(None, None, None) is False


def sends_four_then_ends(conn):
    conn.sendall(b"four")


def test_readexactly_fails_at_an_early_end_and_the_bytes_are_gone(via_socks):
    with open_stream(via_socks, sends_four_then_ends) as stream:
        with pytest.raises(_oxbrow.ConnectionError, match="^readexactly failed: early eof$"):
            stream.readexactly(10)
        assert stream.read(-1) == b""
        assert stream.read(0) == b"" and stream.readexactly(0) == b""
        assert not stream.closed


def twenty_mib(conn):
    conn.sendall(b"z" * (20 << 20))


def test_read_to_the_end_stops_at_the_maximum(via_socks):
    with open_stream(via_socks, twenty_mib) as stream:
        assert len(stream.read(-1)) == MAX
        assert len(stream.read(-1)) == (20 << 20) - MAX
        assert stream.read(-1) == b""


def test_write_eof_reaches_the_peer_and_leaves_the_stream_open(via_socks):
    """The peers at hand end both directions at a half-close, so the peer's view is what is checked."""
    seen = []
    ended = threading.Event()

    def reads_until_end(conn):
        while data := conn.recv(65536):
            seen.append(data)
        ended.set()

    with open_stream(via_socks, reads_until_end) as stream:
        stream.sendall(b"half")
        stream.write_eof()
        assert ended.wait(10) and b"".join(seen) == b"half"
        assert not stream.closed
        assert stream.read(-1) == b""


def test_argument_conversion(via_socks):
    with open_stream(via_socks) as stream:
        with pytest.raises(TypeError):
            stream.write("text")
        with pytest.raises(TypeError):
            stream.sendall(bytearray(b"x"))
        with pytest.raises(TypeError):
            stream.read()
        with pytest.raises(TypeError):
            stream.get_extra_info("peername")
        assert stream.get_extra_info(name="sockname", default=5) == 5
        assert stream.get_extra_info("PEERNAME", None) is None
        assert stream.read(n=0) == b""


def test_del_warns_on_the_process_standard_error_once(via_socks, capfd):
    with open_stream(via_socks) as stream:
        stream.__del__()
        stream.__del__()
        captured = capfd.readouterr()
        assert captured.err.count("Warning: outbound stream was not explicitly closed; cleaning up\n") == 1
        assert stream.closed


def test_reads_release_the_interpreter_lock(via_socks):
    """A read waiting for the network lets another thread run Python code and close the stream."""
    gate = threading.Event()

    def answers_when_told(conn):
        gate.wait(10)
        conn.sendall(b"late")

    with open_stream(via_socks, answers_when_told) as stream:
        ticks = []
        reader = threading.Thread(target=lambda: ticks.append(stream.read(4)))
        reader.start()
        for _ in range(1000):
            ticks.append(0)
        gate.set()
        reader.join(10)
        assert ticks[-1] == b"late"


@pytest.mark.parametrize("timeout", [0, -0.0, -1, math.nan, math.inf, -math.inf])
def test_connect_checks_host_then_timeout(via_socks, timeout):
    with pytest.raises(ValueError, match="^host must not be empty$"):
        via_socks.connect_tcp("", 80, timeout)
    with pytest.raises(ValueError, match="^timeout must be finite and positive$"):
        via_socks.connect_tcp("127.0.0.1", 80, timeout)


def test_connect_timeout_bounds_the_handshake():
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        connector = _oxbrow.PyOutboundConnector.from_toml(upstreams_toml(f"socks5://127.0.0.1:{silent.getsockname()[1]}"))
        with pytest.raises(_oxbrow.ConnectionError,
                           match="^outbound connect failed: runtime error: connection timed out$"):
            connector.connect_tcp("127.0.0.1", 9, timeout=0.2)
        with pytest.raises(_oxbrow.ConnectionError, match="^outbound connect failed: runtime error: connection timed out$"):
            connector.connect_tcp("127.0.0.1", 9, 1e-9)


def test_connect_failures_and_conversions():
    connector = _oxbrow.PyOutboundConnector.from_toml(upstreams_toml("socks5://127.0.0.1:1"))
    with pytest.raises(_oxbrow.ConnectionError, match="^outbound connect failed: runtime error: hop 0: connection to "):
        connector.connect_tcp("127.0.0.1", 9)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        connector.connect_tcp("127.0.0.1", 65536)
    with pytest.raises(TypeError):
        connector.connect_tcp("127.0.0.1", 80, "soon")
    with pytest.raises(TypeError):
        connector.connect_tcp(host="127.0.0.1")


def test_connector_construction_errors():
    with pytest.raises(_oxbrow.ConnectionError, match="^failed to create connector: config error: no upstreams configured$"):
        _oxbrow.PyOutboundConnector.from_toml("version = 1\n")
    with pytest.raises(_oxbrow.ConnectionError, match="^config validation failed: config error: no upstreams configured; "
                                                      "cannot make outbound connections$"):
        _oxbrow.PyOutboundConnector.validate_config("version = 1\n")
    assert _oxbrow.PyOutboundConnector.validate_config(upstreams_toml("socks5://127.0.0.1:1__http://127.0.0.1:2")) == 2
    with pytest.raises(TypeError, match="cannot create '_oxbrow.PyOutboundStream' instances"):
        _oxbrow.PyOutboundStream()
    with pytest.raises(TypeError, match="cannot create '_oxbrow.PyOutboundConnector' instances"):
        _oxbrow.PyOutboundConnector()
    assert _oxbrow.PyOutboundStream.__doc__.startswith("A connected native outbound stream.\n\n")
    assert _oxbrow.PyOutboundConnector.connect_tcp.__text_signature__ == "($self, host, port, timeout=None)"


def test_vexo_uris_make_one_upstream_or_a_direct_connector(microsocks, tinyproxy):
    chained = _oxbrow.PyOutboundConnector.from_vexo_uri(
        uri=f"socks5://127.0.0.1:{microsocks.port}__http://127.0.0.1:{tinyproxy.port}")
    direct = _oxbrow.PyOutboundConnector.from_vexo_uri("direct://")
    assert chained.upstream_count() == 1 and chained.preview_connect("a", 1)["hop_count"] == 2
    assert direct.upstream_count() == 0 and direct.preview_connect("a", 1)["hop_count"] == 0
    for connector, hops, peer in ((chained, "2", f"127.0.0.1:{microsocks.port}"), (direct, "0", None)):
        with open_stream(connector) as stream:
            assert stream.get_extra_info("hop_count", None) == hops and stream.peername == peer
            assert stream.sockname is None
            stream.sendall(b"through vexo")
            assert stream.readexactly(12) == b"through vexo"


@pytest.mark.parametrize("uri, message", [
    ("socks5://u:secret@127.0.0.1:1080__bad://x:pw@h:1", "failed to create connector: unsupported feature: bad: "
     "invalid vexo chain 'socks5://****:****@127.0.0.1:1080__bad://****:****@h:1': unsupported protocol: bad"),
    ("ssh://u:secret@h:22", "failed to create connector: unsupported feature: chain-unsupported-hop: vexo chain "
     "'ssh://****:****@h:22' failed translation: unsupported feature: chain-unsupported-hop"),
])
def test_refused_vexo_uris_never_show_credentials(uri, message):
    with pytest.raises(_oxbrow.ConnectionError) as info:
        _oxbrow.PyOutboundConnector.from_vexo_uri(uri)
    assert str(info.value) == message
    with pytest.raises(TypeError):
        _oxbrow.PyOutboundConnector.from_vexo_uri(5)


def test_a_layered_stream_reads_and_writes_through_the_runtime():
    # A Shadowsocks stream has no plain socket underneath: its reads and writes run on the runtime.
    with ss_server("chacha20-ietf-poly1305", "pw") as server:
        connector = _oxbrow.PyOutboundConnector.from_toml(
            upstreams_toml(f"ss://chacha20-ietf-poly1305:pw@127.0.0.1:{server.port}"))
        with open_stream(connector) as stream:
            payload = bytes(range(256)) * 4096
            stream.sendall(payload)
            assert stream.readexactly(len(payload)) == payload
            assert stream.write(b"ping") == 4
            got = b""
            while len(got) < 4:
                got += stream.read(4 - len(got))
            assert got == b"ping"
            stream.write_eof()
            assert stream.read(-1) == b"" and stream.read(10) == b"" and not stream.closed
