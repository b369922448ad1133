"""run_vexo_test: a vexo command line with --test semantics, its upstreams tried through their
chains to a loopback origin, one report line each on standard output and the exit code."""

import pytest

import _oxbrow
from oxbrow_support import LoopbackPeer, Origin, start_on_port_zero

LISTEN = ["-l", "http://127.0.0.1:8080"]


@pytest.fixture(scope="module")
def microsocks():
    with start_on_port_zero(["microsocks", "-i", "127.0.0.1", "-p", "0"]) as socks:
        yield socks


@pytest.fixture
def closed_port():
    # Bound and closed again: nothing listens there for the moment of the test.
    with LoopbackPeer() as peer:
        port = peer.port
    return port


def test_a_microsocks_upstream_is_reachable(microsocks, capfd):
    with Origin() as origin:
        code = _oxbrow.run_vexo_test(LISTEN + ["-r", f"socks5://127.0.0.1:{microsocks.port}"], origin.url("/x"))
    assert code == 0
    out, _ = capfd.readouterr()
    assert out.startswith(f"vexo-upstream-0 127.0.0.1:{microsocks.port} [reachable] latency=")
    assert out.endswith("ms\n") and out.count("\n") == 1


def test_a_closed_port_is_unreachable(closed_port, capfd):
    code = _oxbrow.run_vexo_test(args=LISTEN + ["-r", f"socks5://u:secret@127.0.0.1:{closed_port}"],
                                 target="127.0.0.1:80")
    assert code == 1
    out, _ = capfd.readouterr()
    assert out.startswith(f"vexo-upstream-0 127.0.0.1:{closed_port} [unreachable] latency=n/a (hop 0: ")
    assert "secret" not in out


def test_one_reachable_upstream_of_two_is_enough(microsocks, closed_port, capfd):
    with Origin() as origin:
        code = _oxbrow.run_vexo_test(LISTEN + ["-r", f"socks5://127.0.0.1:{closed_port}",
                                               "-r", f"socks5://127.0.0.1:{microsocks.port}"], origin.url())
    assert code == 0
    lines = capfd.readouterr().out.splitlines()
    assert [("[unreachable]" in line, "[reachable]" in line) for line in lines] == [(True, False), (False, True)]


def test_without_upstreams_nothing_is_tested(capfd):
    assert _oxbrow.run_vexo_test(LISTEN, "https://example.com") == 0
    assert _oxbrow.run_vexo_test([], "example.com:443") == 0
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("args, target, error, message", [
    (LISTEN + ["--bogus"], "example.com:443", ValueError, "vexo: unknown option or positional argument '--bogus'"),
    (LISTEN + ["-b", "{(}"], "example.com:443", ValueError, "vexo translation error: "),
    (["-l", "http+ssl://127.0.0.1:8443"], "::", _oxbrow.UnsupportedFeatureError, "unsupported tls-listener-cert: "),
    # A translation that the loader refuses fails before the target is read.
    (["-l", "socks5://hunter2:@127.0.0.1:1080"], "ftp://example.com/", _oxbrow.ConfigError,
     "vexo config error: configuration error at config: configuration error at listeners[0]: "
     "auth password must not be empty"),
    (LISTEN + ["-r", "socks5://127.0.0.1:0"], "example.com", _oxbrow.ConfigError,
     "vexo config error: configuration error at config: configuration error at upstreams[0]: "
     "invalid upstream URI: invalid port: port cannot be 0"),
    # The target is read only once the command line has translated and compiled.
    (LISTEN, "ftp://example.com/", ValueError, "invalid test URL 'ftp://example.com/': unsupported scheme 'ftp'"),
    (LISTEN, "example.com", ValueError, "invalid test URL 'example.com': missing scheme"),
    # Echoed values keep their credentials masked.
    (LISTEN + ["socks5://u:hunter2@10.0.0.1:1080"], "example.com:443", ValueError,
     "vexo: unknown option or positional argument 'socks5://****@10.0.0.1:1080'"),
    (LISTEN, "ftp://u:hunter2@127.0.0.1/", ValueError,
     "invalid test URL 'ftp://****@127.0.0.1/': unsupported scheme 'ftp'"),
    (LISTEN, "http://127.0.0.1:99999/#u:hunter2", ValueError, "invalid test URL 'http://127.0.0.1:99999/#****': invalid port"),
])
def test_refusals_in_order(args, target, error, message):
    with pytest.raises(error) as info:
        _oxbrow.run_vexo_test(args, target)
    assert type(info.value) is error and str(info.value).startswith(message)
    assert "hunter2" not in str(info.value)


def test_argument_conversion():
    with pytest.raises(TypeError) as info:
        _oxbrow.run_vexo_test(LISTEN, 5)
    assert info.value.__notes__ == ["while processing 'target'"]
    with pytest.raises(TypeError):
        _oxbrow.run_vexo_test(5, "example.com:443")
    assert _oxbrow.run_vexo_test.__text_signature__ == "(args, target)"
