import subprocess
import threading
import weakref

import pytest

import _oxbrow
from helpers import listener_config
from oxbrow_support import Origin, peer_env, require


def test_classes_cannot_be_created_subclassed_or_extended():
    for cls in (_oxbrow.PyOxbrowConfig, _oxbrow.PyOxbrowHandle):
        with pytest.raises(TypeError, match=r"cannot create '.*\.%s' instances" % cls.__name__):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    config = _oxbrow.PyOxbrowConfig.from_toml(listener_config())
    with pytest.raises(AttributeError):
        config.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(config)


def test_config_errors_carry_the_loader_message():
    with pytest.raises(_oxbrow.ConfigError) as info:
        _oxbrow.PyOxbrowConfig.from_toml("version = 1\n\nbogus = 1\n")
    text = str(info.value)
    assert text.startswith("config error: TOML parse error at line 3, column 1\n")
    assert "unknown field `bogus`" in text
    assert info.value.args == (text,)

    with pytest.raises(_oxbrow.ConfigError) as info:
        _oxbrow.PyOxbrowConfig.from_file("/nope")
    assert str(info.value) == "config error: failed to read /nope: No such file or directory (os error 2)"

    with pytest.raises(TypeError) as info:
        _oxbrow.PyOxbrowConfig.from_toml(5)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'toml_str'"]


@pytest.mark.parametrize("doc, message", [
    (listener_config().replace('"127.0.0.1:0"', '"127.0.0.1:+0"'),
     "configuration error at listeners[0].bind: invalid bind address: 127.0.0.1:+0"),
    (listener_config() + '[admin]\nbind = "127.0.0.1:+0"\n',
     "configuration error at admin.bind: invalid bind address: 127.0.0.1:+0"),
    (listener_config() + '[[upstreams]]\nid = "u"\nuri = "socks5://127.0.0.1:99999"\n',
     "configuration error at upstreams[0]: invalid upstream URI: invalid port: invalid port '99999': "
     "number too large to fit in target type"),
])
def test_operator_mistakes_are_refused_when_the_document_loads(doc, message):
    with pytest.raises(_oxbrow.ConfigError) as info:
        _oxbrow.PyOxbrowConfig.from_toml(doc)
    assert str(info.value) == "config error: " + message


@pytest.mark.parametrize("bind", ["localhost:1080", "proxy.example:1080", "127.0.0.1:70000"])
def test_a_bind_that_is_no_socket_address_loads_and_fails_the_start(bind):
    doc = listener_config().replace('"127.0.0.1:0"', f'"{bind}"')
    config = _oxbrow.PyOxbrowConfig.from_toml(doc)
    assert f'bind = "{bind}"' in config.redacted_toml()
    assert _oxbrow.explain_config_toml(doc)["listeners"][0]["bind"] == bind
    assert _oxbrow.route_explain(doc, "example.com:80")["action"] == "direct"
    with pytest.raises(_oxbrow.StartupError) as info:
        _oxbrow.PyOxbrowService.from_toml(doc).start()
    assert str(info.value) == f"startup error: listener bind error on {bind}: invalid socket address syntax"


def test_from_file_and_from_toml_redact_alike(tmp_path):
    doc = listener_config(extra='auth = { type = "password", username = "u", password = "hunter2" }\n')
    path = tmp_path / "c.toml"
    path.write_text(doc)
    a = _oxbrow.PyOxbrowConfig.from_toml(doc).redacted_toml()
    b = _oxbrow.PyOxbrowConfig.from_file(str(path)).redacted_toml()
    assert a == b
    assert "hunter2" not in a and '"****"' in a


@pytest.mark.parametrize("cls", [_oxbrow.PyOxbrowConfig, _oxbrow.PyOxbrowService])
def test_from_file_reads_a_file_over_one_mebibyte_whole(tmp_path, cls):
    doc = listener_config() + "# " + "x" * 1048576 + "\n"
    path = tmp_path / "big.toml"
    path.write_text(doc)
    assert path.stat().st_size > 1048576
    loaded = cls.from_file(str(path))
    assert isinstance(loaded, cls)


def test_service_lifecycle_through_real_clients():
    curl = require("curl")
    with Origin() as origin:
        service = _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml(listener_config()))
        with service.start() as handle:
            address = handle.bound_addresses()["main"]
            assert address.startswith("127.0.0.1:") and not address.endswith(":0")
            url = f"http://127.0.0.1:{origin.port}/x"
            # SOCKS4a and SOCKS5h send the name as text, and names that resolve into private ranges
            # are refused by design; the IP forms reach the loopback origin.
            for flag in ("--socks5", "--socks4", "-x"):
                proxy = address if flag != "-x" else f"http://{address}"
                out = subprocess.run([curl, "-sS", "--max-time", "10", flag, proxy, url],
                                     capture_output=True, text=True, check=True, env=peer_env())
                assert out.stdout == "hello from origin"

            status = handle.status()
            assert list(status) == ["generation", "readiness", "active_connections", "uptime_secs",
                                    "listener_count", "udp_associations_active", "upstream_count", "listeners"]
            assert status["readiness"] is True
            assert status["listener_count"] == len(status["listeners"]) == 1
            listener = status["listeners"][0]
            assert list(listener) == ["name", "bind", "local_addr", "protocols", "udp_enabled"]
            assert listener["local_addr"] == address
            assert listener["protocols"] == ["http", "socks4", "socks5"]

            with pytest.raises(_oxbrow.OxbrowError, match="^service already started$"):
                service.start()
            generation = status["generation"]
            with pytest.raises(_oxbrow.ReloadError) as info:
                handle.reload_toml("version = [")
            assert str(info.value).startswith("reload error: ")
            assert handle.status()["generation"] == generation
        with pytest.raises(_oxbrow.OxbrowError, match="^handle consumed$"):
            handle.status()
        assert handle.shutdown() is None
        assert handle.__exit__(None, None, None) is False


def test_python_socks_client_reaches_origin():
    try:
        import socks
    except ImportError as error:
        raise AssertionError("python3-socks is required for this test and is not installed "
                             "(scripts/deps.sh installs it)") from error
    with Origin() as origin:
        handle = _oxbrow.PyOxbrowService.from_toml(listener_config(("socks5",))).start()
        try:
            host, port = handle.bound_addresses()["main"].rsplit(":", 1)
            s = socks.socksocket()
            s.set_proxy(socks.SOCKS5, host, int(port))
            s.settimeout(10)
            s.connect(("127.0.0.1", origin.port))
            s.sendall(b"GET /py HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
            s.close()
            assert data.endswith(b"hello from origin")
            assert origin.seen[-1]["path"] == "/py"
        finally:
            handle.shutdown()


def test_start_arguments_are_checked_before_the_service_is_spent():
    service = _oxbrow.PyOxbrowService.from_toml(listener_config())
    with pytest.raises(TypeError) as info:
        service.start_with_compatibility_options(30, 1)
    assert info.value.__notes__ == ["while processing 'system_proxy'"]
    with pytest.raises(OverflowError):
        service.start_with_compatibility_options(-1, False)
    handle = service.start_with_compatibility_options(0, False)
    handle.shutdown()


def test_queries_during_and_after_shutdown_fail_fast():
    handle = _oxbrow.PyOxbrowService.from_toml(listener_config()).start()
    t = threading.Thread(target=handle.shutdown)
    t.start()
    seen = None
    while seen is None:
        try:
            handle.status()
        except RuntimeError as exc:
            seen = str(exc)
        except _oxbrow.OxbrowError as exc:
            seen = str(exc)
    t.join()
    assert seen in ("Already mutably borrowed", "handle consumed")
    with pytest.raises(_oxbrow.OxbrowError, match="^handle consumed$"):
        handle.metrics_text()


def test_service_with_a_health_checked_upstream_starts_and_shuts_down():
    # The probes run on the service's runtime; under the sanitizers a probe reached after the
    # runtime is gone fails the whole run.
    with Origin() as origin:
        upstream = f"""
[[upstreams]]
id = "probed"
uri = "socks5://127.0.0.1:{origin.port}"
[upstreams.health]
interval = "20ms"
"""
        handle = _oxbrow.PyOxbrowService.from_toml(listener_config() + upstream).start()
        try:
            assert handle.status()["upstream_count"] == 1
            handle.reload_toml(listener_config() + upstream)
        finally:
            handle.shutdown()
