"""PyConnection: a service started from a vexo command line, served to real clients and stopped."""

import gc
import socket
import subprocess

import pytest

import _oxbrow
from oxbrow_support import Origin, free_port, peer_env, require


def fetch(curl, proxy, url):
    return subprocess.run([curl, "-sS", "-x", proxy, url], capture_output=True, text=True, timeout=30,
                          env=peer_env())


@pytest.fixture(autouse=True)
def fresh_stats():
    _oxbrow.PyConnection.reset_connection_stats()


def test_serves_curl_and_closes():
    curl = require("curl")
    port = free_port()
    address = f"127.0.0.1:{port}"
    with Origin() as origin:
        with _oxbrow.PyConnection(["-l", f"http://{address}"]) as conn:
            assert (conn.state, conn.closed, conn.peername, conn.sockname) == ("created", False, None, address)
            assert conn.extra_info == {"state": "created", "bound_addr": address}
            assert repr(conn) == f"Connection(state='created', bound='{address}')"
            assert f'"{address}"' in conn.config
            fetched = fetch(curl, f"http://{address}", origin.url("/hi"))
            assert fetched.returncode == 0, fetched.stderr
            assert _oxbrow.PyConnection.connection_stats() == {"live": 1, "total_created": 1}
        assert (conn.state, conn.closed) == ("closed", True)
        assert conn.close() is None and conn.wait_closed() is None
        assert _oxbrow.PyConnection.connection_stats() == {"live": 0, "total_created": 1}
        # The listener is gone with the service.
        assert fetch(curl, f"http://{address}", origin.url("/hi")).returncode != 0


def test_further_arguments_follow_the_list_and_counters_count_services():
    first = _oxbrow.PyConnection([], "-l", f"http://127.0.0.1:{free_port()}")
    second = _oxbrow.PyConnection(("-l",), f"socks5://127.0.0.1:{free_port()}")
    first.close()
    assert _oxbrow.PyConnection.connection_stats() == {"live": 1, "total_created": 2}
    _oxbrow.PyConnection.reset_connection_stats()
    second.close()
    assert _oxbrow.PyConnection.connection_stats() == {"live": 0, "total_created": 0}


def test_an_exception_in_the_block_propagates_after_the_close():
    with pytest.raises(KeyError):
        with _oxbrow.PyConnection(["-l", f"http://127.0.0.1:{free_port()}"]) as conn:
            raise KeyError("x")
    assert conn.state == "closed"


def test_del_on_an_open_object_stops_the_service(capfd):
    conn = _oxbrow.PyConnection(["-l", f"http://127.0.0.1:{free_port()}"])
    conn.__del__()
    err = capfd.readouterr().err
    assert "Warning: Connection object was not properly closed. Calling close() in __del__.\n" in err
    assert "could not schedule shutdown in __del__: " in err
    assert conn.state == "closed"
    assert _oxbrow.PyConnection.connection_stats()["live"] == 0
    assert conn.close() is None


@pytest.mark.parametrize("args, cls, message", [
    ([[]], _oxbrow.ConnectionError, "at least one URI argument is required"),
    ([["-l"]], _oxbrow.ConnectionError, "argument parse error: "),
    ([["-l", "nope"]], _oxbrow.ConnectionError, "translation failed: "),
    ([["-l", "http+ssl://127.0.0.1:8443", "-l", "socks5+ssl://127.0.0.1:8444"]],
     _oxbrow.UnsupportedFeatureError,
     "unsupported features: tls-listener-cert, tls-listener-cert"),
])
def test_failures_start_nothing(args, cls, message):
    with pytest.raises(cls) as info:
        _oxbrow.PyConnection(*args)
    assert str(info.value).startswith(message)
    assert _oxbrow.PyConnection.connection_stats() == {"live": 0, "total_created": 0}


def test_a_listener_that_cannot_bind_fails_the_start():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(_oxbrow.ConnectionError) as info:
            _oxbrow.PyConnection(["-l", f"http://127.0.0.1:{port}"])
    assert str(info.value).startswith("startup failed: ")
    assert _oxbrow.PyConnection.connection_stats() == {"live": 0, "total_created": 0}


def test_dropping_an_unclosed_object_stops_its_service_quietly(capfd):
    port = free_port()
    conn = _oxbrow.PyConnection(["-l", f"http://127.0.0.1:{port}"])
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    del conn
    gc.collect()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5)
    assert capfd.readouterr().err == ""
    # Only a close counts a service out.
    assert _oxbrow.PyConnection.connection_stats() == {"live": 1, "total_created": 1}


def test_a_service_without_listeners_reports_no_bound_address():
    # A backward-mode server is a reverse-tunnel server only: it serves, but has no listener.
    port = free_port()
    with _oxbrow.PyConnection(["-l", f"listen://127.0.0.1:{port}"]) as conn:
        assert (conn.state, conn.sockname, conn.extra_info) == ("created", None, {"state": "created"})
        assert repr(conn) == "Connection(state='created', bound='None')"
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    assert conn.state == "closed"


@pytest.mark.parametrize("uris", ["-l", "http://127.0.0.1:1"])
def test_a_str_is_not_a_list_of_uris(uris):
    with pytest.raises(TypeError) as info:
        _oxbrow.PyConnection(uris)
    assert info.value.__notes__ == ["while processing 'uris'"]
    assert _oxbrow.PyConnection.connection_stats() == {"live": 0, "total_created": 0}


def test_argument_conversion():
    with pytest.raises(TypeError) as info:
        _oxbrow.PyConnection(5)
    assert info.value.__notes__ == ["while processing 'uris'"]
    with pytest.raises(TypeError) as info:
        _oxbrow.PyConnection(["-l"], 5)
    assert info.value.__notes__ == ["while processing 'args'"]
    with pytest.raises(TypeError):
        _oxbrow.PyConnection(uris=["-l", "http://127.0.0.1:1"])
