"""init_vexo_logging, and the log lines `make run` shows. The log subscriber is process-wide and
installed once, so every case runs in an interpreter of its own."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import listener_config
from oxbrow_support import REPO, Child, Origin, import_engine, peer_env, require

# The build the suite imports, for the child interpreters (which keep the sanitizer preload).
BUILD = str(Path(import_engine().__file__).parent)


def engine_env(**changes):
    env = dict(os.environ, PYTHONPATH=BUILD)
    env.pop("OXBROW_LOG", None)
    env.update(changes)
    return env


def run_engine(code, **env):
    return subprocess.run([sys.executable, "-c", "import _oxbrow\n" + code], capture_output=True, text=True,
                          env=engine_env(**env), timeout=60)


# A service started and stopped logs "oxbrow stopped" at info.
EMIT = """
svc = _oxbrow.PyOxbrowService(_oxbrow.PyOxbrowConfig.from_toml({doc!r}))
with svc.start() as h:
    pass
"""


@pytest.mark.parametrize("level, env, shown, hidden", [
    ("info", {}, ["oxbrow stopped"], []),
    ("error", {}, [], ["oxbrow stopped"]),
    # A valid environment filter wins over the argument; an invalid one leaves the argument in charge.
    ("error", {"OXBROW_LOG": "info"}, ["oxbrow stopped"], []),
    ("info", {"OXBROW_LOG": "oxbrow=nonsense"}, ["oxbrow stopped"], []),
])
def test_level_comes_from_the_environment_filter_or_the_argument(level, env, shown, hidden):
    code = f"assert _oxbrow.init_vexo_logging({level!r}) is None\n" + EMIT.format(doc=listener_config())
    result = run_engine(code, NO_COLOR="1", **env)
    assert result.returncode == 0, result.stderr
    for text in shown:
        assert text in result.stdout
    for text in hidden:
        assert text not in result.stdout
    assert "\x1b[" not in result.stdout


def test_invalid_pieces_are_reported_and_skipped():
    result = run_engine("_oxbrow.init_vexo_logging(default_level='info,,oxbrow_runtime=loud')\n"
                        + EMIT.format(doc=listener_config()), NO_COLOR="1")
    assert result.returncode == 0, result.stderr
    assert "ignoring `oxbrow_runtime=loud`: " in result.stderr
    assert "oxbrow stopped" in result.stdout


def test_the_first_installation_stays():
    code = ("_oxbrow.init_vexo_logging('error')\n"
            "assert _oxbrow.init_vexo_logging('trace') is None\n" + EMIT.format(doc=listener_config()))
    result = run_engine(code, NO_COLOR="1")
    assert result.returncode == 0, result.stderr
    assert "oxbrow stopped" not in result.stdout


def test_colour_unless_no_color():
    code = "_oxbrow.init_vexo_logging('info')\n" + EMIT.format(doc=listener_config())
    assert "\x1b[" in run_engine(code).stdout
    assert "\x1b[" in run_engine(code, NO_COLOR="").stdout


def test_argument_must_be_text():
    import _oxbrow
    with pytest.raises(TypeError) as info:
        _oxbrow.init_vexo_logging(3)
    assert info.value.__notes__ == ["while processing 'default_level'"]
    assert _oxbrow.init_vexo_logging.__text_signature__ == "(default_level)"


def test_make_run_shows_what_the_service_does(tmp_path):
    curl = require("curl")
    config = tmp_path / "serve.toml"
    config.write_text(listener_config().replace("version = 1\n", 'version = 1\n\n[process]\nlog_level = "info"\n'))
    with Origin() as origin, Child([sys.executable, REPO / "examples" / "serve.py", config],
                                   env=engine_env(NO_COLOR="1")) as serve:
        seen = []
        while not seen or not seen[-1].startswith("main listening on "):
            seen.append(serve.read_line())
            assert seen[-1] is not None, (seen, serve.errors)
        address = seen[-1].removeprefix("main listening on ")
        fetched = subprocess.run([curl, "-sS", "-x", f"http://{address}", origin.url("/hello")],
                                 capture_output=True, text=True, timeout=30, env=peer_env())
        assert fetched.returncode == 0, fetched.stderr
        while not any("connection completed" in s for s in seen):
            line = serve.read_line()
            assert line is not None, (seen, serve.errors)
            seen.append(line)
        assert any(" INFO " in s for s in seen)
