"""The benchmark scripts keep working: each one, run with --smoke (tiny sizes, a few seconds),
starts its peers and the engine on 127.0.0.1, exits 0 and prints its table."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import _oxbrow

BENCH = Path(__file__).resolve().parents[2] / "bench"


@pytest.mark.parametrize(
    ("script", "header"),
    [
        ("throughput.py", "| path "),
        ("connrate.py", "| path "),
        ("idle_memory.py", "| server "),
        ("soak.py", "| concurrent "),
        ("reload_under_load.py", "| concurrent "),
        ("reload_under_load.py --drain", "| concurrent "),
        ("py_outbound.py", "| direction "),
        ("udp.py", "| path "),
        ("shadowsocks.py", "| method "),
        ("trojan.py", "| path "),
        ("h2.py", "| path "),
        ("admin_metrics.py", "| service "),
        ("worker_balance.py", "| tunnels start "),
    ],
)
def test_benchmark_runs_and_prints_its_table(script, header):
    env = dict(os.environ, OXBROW_PYTHON_BUILD=os.path.dirname(os.path.abspath(_oxbrow.__file__)))
    script, *options = script.split()
    # The first run also compiles the load generator.
    done = subprocess.run([sys.executable, str(BENCH / script), *options, "--smoke"], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, f"{script} --smoke exited {done.returncode}:\n{done.stdout}\n{done.stderr[-4000:]}"
    lines = done.stdout.splitlines()
    assert any(line.startswith(header) for line in lines), done.stdout
    rows = [line for line in lines if line.startswith("| ") and not line.startswith(header)]
    assert rows and not any("failed" in row for row in rows), done.stdout
