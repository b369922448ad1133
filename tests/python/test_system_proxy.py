"""apply_system_proxy and PyAppliedSystemProxy against the real gsettings on a keyfile
backend under a temporary HOME, and against stand-in gsettings programs on PATH."""

import gc
import os
import socket
import subprocess
import threading
import time

import pytest

import _oxbrow

from helpers import bound_port, listener_config
from oxbrow_support import peer_env, require

GSETTINGS = require("gsettings")
WHICH = require("which")


@pytest.fixture
def desktop(tmp_path, monkeypatch):
    """A private GNOME settings store; children must not get the sanitizer preload."""
    home = tmp_path / "home"
    home.mkdir()
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "XDG_CONFIG_HOME"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("GSETTINGS_BACKEND", "keyfile")
    return home


def gget(schema, key):
    return subprocess.run([GSETTINGS, "get", schema, key], check=True, capture_output=True, text=True,
                          env=peer_env()).stdout.strip()


def gset(schema, key, value):
    subprocess.run([GSETTINGS, "set", schema, key, value], check=True, env=peer_env())


@pytest.fixture
def stand_in(tmp_path, monkeypatch, desktop):
    """Puts a gsettings shell script on PATH (with `which`, so detection finds it); every call
    is logged to calls.log."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(WHICH, bin_dir / "which")
    log = tmp_path / "calls.log"

    def write(body):
        script = bin_dir / "gsettings"
        script.write_text(f"#!/bin/sh\necho \"$*\" >> '{log}'\n{body}\n")
        script.chmod(0o755)

    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    write("exit 0")
    write.calls = lambda: log.read_text().splitlines() if log.exists() else []
    write.dir = tmp_path
    return write


def test_registered_after_the_handle_class_and_before_the_exceptions():
    names = list(_oxbrow.__all__)
    assert names[:4] == ["PyOxbrowConfig", "PyOxbrowService", "PyOxbrowHandle", "PyAppliedSystemProxy"]
    assert names.index("apply_system_proxy") == names.index("OxbrowError") - 1
    assert _oxbrow.apply_system_proxy.__module__ == "_oxbrow"
    assert _oxbrow.apply_system_proxy.__text_signature__ == "(kind, address)"
    cls = _oxbrow.PyAppliedSystemProxy
    assert cls.__module__ == "_oxbrow" and cls.__name__ == "PyAppliedSystemProxy"
    assert cls.__doc__ in ("", None)
    assert cls.restore.__text_signature__ == "($self)"
    assert cls.__exit__.__text_signature__ == "($self, _exc_type, _exc_value, _traceback)"


def test_class_has_no_constructor():
    with pytest.raises(TypeError, match="cannot create '_oxbrow.PyAppliedSystemProxy' instances"):
        _oxbrow.PyAppliedSystemProxy()


@pytest.mark.parametrize("kind, address, message", [
    ("HTTP", "127.0.0.1:8080", "unknown proxy kind: HTTP"),
    ("socks", "127.0.0.1:1080", "unknown proxy kind: socks"),
    ("socks5 ", "127.0.0.1:1080", "unknown proxy kind: socks5 "),
    ("bogus", "not an address", "unknown proxy kind: bogus"),
    ("http", "localhost:8080", "invalid proxy address: invalid socket address syntax"),
    ("http", "127.0.0.1", "invalid proxy address: invalid socket address syntax"),
    ("socks5", "::1:1080", "invalid proxy address: invalid socket address syntax"),
    ("socks5", "[::1]", "invalid proxy address: invalid socket address syntax"),
])
def test_bad_arguments_run_no_program(stand_in, kind, address, message):
    with pytest.raises(ValueError) as err:
        _oxbrow.apply_system_proxy(kind, address)
    assert str(err.value) == message
    assert stand_in.calls() == []


@pytest.mark.parametrize("kwargs, name", [
    ({"kind": b"http", "address": "127.0.0.1:1"}, "kind"),
    ({"kind": "http", "address": 8080}, "address"),
])
def test_wrong_types_name_the_argument(kwargs, name):
    with pytest.raises(TypeError) as err:
        _oxbrow.apply_system_proxy(**kwargs)
    assert f"while processing '{name}'" in err.value.__notes__


def test_socks5_on_ipv6_loopback_sets_gnome_and_restore_brings_the_mode_back(desktop):
    gset("org.gnome.system.proxy", "mode", "auto")
    gset("org.gnome.system.proxy", "autoconfig-url", "http://wpad/wpad.dat")
    applied = _oxbrow.apply_system_proxy(kind="socks5", address="[::1]:1080")
    assert isinstance(applied, _oxbrow.PyAppliedSystemProxy)
    assert gget("org.gnome.system.proxy", "mode") == "'manual'"
    assert gget("org.gnome.system.proxy.socks", "host") == "'::1'"
    assert gget("org.gnome.system.proxy.socks", "port") == "1080"

    assert applied.restore() is None
    assert gget("org.gnome.system.proxy", "mode") == "'auto'"
    assert gget("org.gnome.system.proxy", "autoconfig-url") == "'http://wpad/wpad.dat'"
    gset("org.gnome.system.proxy", "mode", "manual")
    assert applied.restore() is None  # the record is gone: nothing runs again
    assert gget("org.gnome.system.proxy", "mode") == "'manual'"


def test_with_block_restores_and_lets_the_exception_through(desktop):
    with pytest.raises(KeyError):
        with _oxbrow.apply_system_proxy("http", "127.0.0.1:8080") as applied:
            assert gget("org.gnome.system.proxy.http", "host") == "'127.0.0.1'"
            assert gget("org.gnome.system.proxy.https", "port") == "8080"
            raise KeyError("inside")
    assert gget("org.gnome.system.proxy", "mode") == "'none'"
    assert applied.restore() is None


def test_dropping_the_last_reference_restores(desktop):
    gset("org.gnome.system.proxy", "mode", "auto")
    applied = _oxbrow.apply_system_proxy("socks5", "127.0.0.1:1080")
    assert gget("org.gnome.system.proxy", "mode") == "'manual'"
    del applied
    gc.collect()
    assert gget("org.gnome.system.proxy", "mode") == "'auto'"


def test_failing_gsettings_rolls_back_with_the_command_and_its_error(stand_in):
    stand_in("case \"$1\" in get) exit 0 ;; esac\necho 'No such schema' >&2\nexit 1")
    with pytest.raises(ValueError) as err:
        _oxbrow.apply_system_proxy("socks5", "[::1]:1080")
    assert str(err.value) == (
        "failed to execute 'gsettings set org.gnome.system.proxy mode manual': exit status 1: No such schema"
        "; rollback failed: failed to restore 'gsettings set org.gnome.system.proxy mode none': "
        "exit status 1: No such schema")
    assert stand_in.calls()[-2:] == ["set org.gnome.system.proxy mode manual", "set org.gnome.system.proxy mode none"]


def test_failed_restore_raises_once_and_then_does_nothing(stand_in):
    applied = _oxbrow.apply_system_proxy("http", "127.0.0.1:3128")
    stand_in("echo 'permission denied' >&2\nexit 1")
    with pytest.raises(ValueError, match="^failed to restore 'gsettings set org.gnome.system.proxy mode none': "
                                         "exit status 1: permission denied$"):
        applied.restore()
    calls = len(stand_in.calls())
    assert applied.restore() is None
    assert applied.__exit__(None, None, None) is False
    assert len(stand_in.calls()) == calls


def test_second_restore_while_the_first_runs_is_refused(stand_in):
    applied = _oxbrow.apply_system_proxy("socks5", "127.0.0.1:1080")
    started = stand_in.dir / "started"
    release = stand_in.dir / "release"
    stand_in(f"touch '{started}'\nn=0\nwhile [ ! -e '{release}' ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done\nexit 0")
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(applied.restore()))
    worker.start()
    try:
        deadline = time.monotonic() + 10
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert started.exists()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            applied.restore()
    finally:
        release.touch()
        worker.join()
    assert outcome == [None]


def test_service_started_with_the_system_proxy_points_gnome_at_its_socks5_listener(desktop):
    gset("org.gnome.system.proxy", "mode", "auto")
    service = _oxbrow.PyOxbrowService.from_toml(listener_config(protocols=("http", "socks5")))
    handle = service.start_with_compatibility_options(0, True)
    port = bound_port(handle)
    assert gget("org.gnome.system.proxy", "mode") == "'manual'"
    assert gget("org.gnome.system.proxy.socks", "host") == "'127.0.0.1'"
    assert gget("org.gnome.system.proxy.socks", "port") == str(port)
    handle.shutdown()
    assert gget("org.gnome.system.proxy", "mode") == "'auto'"


def test_service_without_an_http_or_socks5_listener_refuses_the_system_proxy(desktop):
    gset("org.gnome.system.proxy", "mode", "auto")
    doc = listener_config(protocols=("raw",), extra='fixed_target = "127.0.0.1:9"\n')
    with pytest.raises(_oxbrow.StartupError, match="--sys requires a usable local HTTP or SOCKS5 listener$"):
        _oxbrow.PyOxbrowService.from_toml(doc).start_with_compatibility_options(0, True)
    assert gget("org.gnome.system.proxy", "mode") == "'auto'"


def test_start_that_fails_on_its_udp_socket_leaves_the_system_proxy_untouched(desktop):
    gset("org.gnome.system.proxy", "mode", "auto")
    gset("org.gnome.system.proxy", "autoconfig-url", "http://wpad/wpad.dat")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
        busy.bind(("127.0.0.1", 0))
        doc = listener_config(protocols=("http", "socks5", "echo"),
                              extra=f'[listeners.udp]\nmode = "echo"\nbind = "127.0.0.1:{busy.getsockname()[1]}"\n')
        with pytest.raises(_oxbrow.StartupError, match="listener bind error on 127.0.0.1:"):
            _oxbrow.PyOxbrowService.from_toml(doc).start_with_compatibility_options(0, True)
    assert gget("org.gnome.system.proxy", "mode") == "'auto'"
    assert gget("org.gnome.system.proxy", "autoconfig-url") == "'http://wpad/wpad.dat'"
    assert gget("org.gnome.system.proxy.socks", "port") == "0"
