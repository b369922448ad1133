"""The include check of CI: over a small source tree, an include its component's dependencies
(followed transitively) do not reach fails with file, line and the missing dependency, and so do
a dependency cycle and a dependency on no component."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_includes.py"


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True,
                          timeout=60)


def tree(tmp_path, deps, files):
    for folder, names in deps.items():
        (tmp_path / "src" / folder).mkdir(parents=True, exist_ok=True)
        name = folder.replace("/", "_")
        (tmp_path / "src" / folder / "CMakeLists.txt").write_text(
            f"# oxbrow_unrelated in a comment\noxbrow_library({name}\n  SOURCES a.cpp\n  DEPS {' '.join(names)} fmt::fmt)\n")
    for path, text in files.items():
        (tmp_path / "src" / path).write_text(text)
    return tmp_path


LAYERS = {"core": [], "protocol/http": ["oxbrow_core"], "server": ["oxbrow_protocol_http"]}


@pytest.mark.parametrize(
    ("deps", "files", "expected"),
    [
        # Transitive dependencies, the component's own headers and other include roots pass.
        (LAYERS, {"server/a.cpp": '#include "server/a.hpp"\n#include "core/x.hpp"\n#include "protocol/http/y.hpp"\n'
                                  '#include "fmt/format.h"\n#include <core/z.hpp>\n'}, []),
        # An arrow back up, from a protocol to the server.
        (LAYERS, {"protocol/http/h.hpp": "#pragma once\n\n  #include \"server/a.hpp\"\n"},
         ['src/protocol/http/h.hpp:3: includes "server/a.hpp" but oxbrow_protocol_http does not depend on '
          "oxbrow_server"]),
        # protocol/<name> folders are separate components.
        ({**LAYERS, "protocol/socks": ["oxbrow_core"]}, {"protocol/socks/s.cpp": '#include "protocol/http/y.hpp"\n'},
         ['src/protocol/socks/s.cpp:1: includes "protocol/http/y.hpp" but oxbrow_protocol_socks does not depend on '
          "oxbrow_protocol_http"]),
        # A nested component is its own: it may include its parent folder's component, not the reverse.
        ({**LAYERS, "udp": ["oxbrow_core"], "protocol/http/udp": ["oxbrow_udp", "oxbrow_protocol_http"]},
         {"protocol/http/udp/r.cpp": '#include "protocol/http/y.hpp"\n#include "udp/f.hpp"\n',
          "protocol/http/h.hpp": '#include "protocol/http/h2/z.hpp"\n#include "protocol/http/udp/r.hpp"\n'},
         ['src/protocol/http/h.hpp:2: includes "protocol/http/udp/r.hpp" but oxbrow_protocol_http does not depend on '
          "oxbrow_protocol_http_udp"]),
        ({"core": ["oxbrow_server"], "server": ["oxbrow_core"]}, {},
         ["dependency cycle: oxbrow_core -> oxbrow_server -> oxbrow_core"]),
        ({"core": ["oxbrow_nowhere"]}, {}, ["src/core/CMakeLists.txt: unknown dependency oxbrow_nowhere"]),
    ],
)
def test_check_includes_cases(tmp_path, deps, files, expected):
    done = run(tree(tmp_path, deps, files))
    problems = [line for line in done.stderr.splitlines() if not line.startswith("check_includes:")]
    assert problems == expected, done.stderr
    assert done.returncode == (1 if expected else 0)

