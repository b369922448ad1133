"""Every entry point that reads a file whole, given a source without an end: each fails at once
with a Python exception (or a translation note) instead of aborting the interpreter or growing
until memory runs out; a bound that cuts a character is still a matter of size. The calls run
in a child interpreter, so an abort fails the test."""

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

SUPPORT = Path(__file__).resolve().parents[1] / "support" / "python"

# Runs the calls given one after the other and prints, for each, how it ended, how long it took
# and how far the resident memory rose above where it stood before the call.
CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import oxbrow_support
_oxbrow = oxbrow_support.import_engine()
path, small = sys.argv[2], sys.argv[3]

def tls(cert, key):
    return (f'version = 1\n[[listeners]]\nname = "t"\nbind = "127.0.0.1:0"\nprotocols = ["http"]\n'
            f'[listeners.tls]\ncert = "{cert}"\nkey = "{key}"\n')

def rules(file):
    return f'version = 1\nrules_file = "{file}"\n'

def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

for expression in sys.argv[4:]:
    print(json.dumps({"started": expression}), flush=True)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before, start = peak_kib(), time.monotonic()
    try:
        outcome = {"returned": eval(expression)}
    except BaseException as error:
        outcome = {"raised": type(error).__name__, "message": str(error)}
    outcome.update(seconds=time.monotonic() - start, rise_mib=(peak_kib() - before) / 1024)
    print(json.dumps(outcome), flush=True)
"""

TOO_LARGE = "file exceeds maximum size of 268435456 bytes"
NOT_TEXT = "stream did not contain valid UTF-8"
VEXO_RULES = "failed to load vexo rule file '{p}': failed to read '{p}': "
# Argument texts of the calls, which the child evaluates with its `path`.
RULE_FILE = '["-l", "http://127.0.0.1:8080", "--rulefile", path]'
UPSTREAM_RULES = '"socks5://127.0.0.1:1080?rules_file=" + path'

# (call, the exception's class, its message for /dev/zero, for /dev/urandom; {p} is the source);
# a class of None means the call returns the value of the messages, and no message for
# /dev/urandom means the one for /dev/zero. Configuration documents and rule files are text, so
# random bytes fail at their first read; key material is not judged.
ROWS = [
    ("_oxbrow.PyOxbrowConfig.from_file(path)", "ConfigError",
     "config error: failed to read {p}: config " + TOO_LARGE, "config error: failed to read {p}: " + NOT_TEXT),
    ("_oxbrow.PyOxbrowService.from_file(path)", "ConfigError",
     "config error: failed to read {p}: config " + TOO_LARGE, "config error: failed to read {p}: " + NOT_TEXT),
    ("_oxbrow.PyOxbrowConfig.from_toml(tls(path, small))", "ConfigError",
     "config error: configuration error at listeners[0].tls.cert: failed to read cert file: " + TOO_LARGE, None),
    ("_oxbrow.PyOxbrowService.from_toml(tls(small, path))", "ConfigError",
     "config error: configuration error at listeners[0].tls.key: failed to read key file: " + TOO_LARGE, None),
    ("_oxbrow.PyOutboundConnector.from_toml(tls(path, small))", "ConnectionError",
     "failed to create connector: config error: configuration error at listeners[0].tls.cert: failed to read cert "
     "file: " + TOO_LARGE, None),
    ('_oxbrow.route_explain(tls(path, small), "a:1")', "ConfigError",
     "failed to compile config: configuration error at listeners[0].tls.cert: failed to read cert file: " + TOO_LARGE,
     None),
    # The rules file of a document has its own bound.
    ("_oxbrow.PyOxbrowConfig.from_toml(rules(path))", "ConfigError",
     "config error: configuration error at rules_file: failed to read '{p}': failed to read config file: rules file "
     "exceeds maximum size of 1048576 bytes",
     "config error: configuration error at rules_file: failed to read '{p}': failed to read config file: " + NOT_TEXT),
    (f"_oxbrow.translate_vexo_args({RULE_FILE})", "UnsupportedFeatureError",
     "translation failed: config validation failed: " + VEXO_RULES + "rules " + TOO_LARGE,
     "translation failed: config validation failed: " + VEXO_RULES + NOT_TEXT),
    (f"_oxbrow.check_vexo_args({RULE_FILE})", "UnsupportedFeatureError",
     "translation failed: config validation failed: " + VEXO_RULES + "rules " + TOO_LARGE,
     "translation failed: config validation failed: " + VEXO_RULES + NOT_TEXT),
    (f"_oxbrow.explain_vexo_args({RULE_FILE})", "UnsupportedFeatureError",
     "translation failed: config validation failed: " + VEXO_RULES + "rules " + TOO_LARGE,
     "translation failed: config validation failed: " + VEXO_RULES + NOT_TEXT),
    (f'_oxbrow.translate_vexo_uri("http://127.0.0.1:8080", [{UPSTREAM_RULES}])', "UnsupportedFeatureError",
     "translation failed: config validation failed: " + VEXO_RULES + "rules " + TOO_LARGE,
     "translation failed: config validation failed: " + VEXO_RULES + NOT_TEXT),
    (f'_oxbrow.run_vexo_test(["-l", "http://127.0.0.1:8080", "-r", {UPSTREAM_RULES}], "http://127.0.0.1:9/")',
     "ValueError", "vexo translation error: config validation failed: " + VEXO_RULES + "rules " + TOO_LARGE,
     "vexo translation error: config validation failed: " + VEXO_RULES + NOT_TEXT),
    (f"_oxbrow.PyConnection({RULE_FILE})", "ConnectionError",
     "translation failed: config validation failed: " + VEXO_RULES + "rules " + TOO_LARGE,
     "translation failed: config validation failed: " + VEXO_RULES + NOT_TEXT),
    ('[u.message for u in _oxbrow.translate_vexo_args(["-l", "http://127.0.0.1:8080", "--get", "/x," + path]).unsupported]',
     None, ["--get file '{p}' could not be read: content " + TOO_LARGE], ["--get file '{p}' could not be read: " + NOT_TEXT]),
]


def expected(value, source):
    if isinstance(value, list):
        return [expected(item, source) for item in value]
    return value.format(p=source)


def child_command(source, expressions, tmp_path):
    small = tmp_path / "small.pem"
    small.write_text("-----BEGIN CERTIFICATE-----\n")
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        # The sanitizer's allocator ends the process past this, where a read grows without bound.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=3072"
    return [sys.executable, "-c", CHILD, str(SUPPORT), source, str(small), *expressions], env


def run_child(source, expressions, tmp_path):
    command, env = child_command(source, expressions, tmp_path)
    return subprocess.run(command, capture_output=True, text=True, timeout=240, env=env)


@pytest.mark.parametrize("source", ["/dev/zero", "/dev/urandom"])
def test_an_endless_source_fails_every_whole_file_read_at_once(source, tmp_path):
    done = run_child(source, [row[0] for row in ROWS], tmp_path)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    outcomes = [line for line in lines if "started" not in line]
    assert done.returncode == 0 and len(outcomes) == len(ROWS), (
        f"the child ended with {done.returncode} during {lines[-1] if lines else 'start-up'}:\n{done.stderr[:2000]}")
    for (call, cls, zero, random), outcome in zip(ROWS, outcomes):
        want = expected(zero if source == "/dev/zero" or random is None else random, source)
        if cls is None:
            assert outcome.get("returned") == want, (call, outcome)
        else:
            assert (outcome.get("raised"), outcome.get("message")) == (cls, want), (call, outcome)
        # The bound is read straight through, without copies: within seconds, and about the
        # memory of the bound, not of a growth without end.
        assert outcome["seconds"] < 20, (call, outcome)
        assert outcome["rise_mib"] < 512, (call, outcome)


def test_a_character_cut_by_the_bound_is_too_large_not_bad_text(tmp_path):
    """A rules file from a FIFO: every byte of it is UTF-8, but the read stops at its bound, one
    byte past a mebibyte, inside the last character; the size is what is wrong with it."""
    fifo = tmp_path / "rules.fifo"
    os.mkfifo(fifo)
    content = b"a" * (1024 * 1024 - 1) + "例\n".encode()
    # Opened for reading too, so that the FIFO has a writer before the child opens it and never
    # reads as empty; what the child leaves unread fits the pipe, so the writer ends.
    fd = os.open(fifo, os.O_RDWR)
    writer = threading.Thread(target=os.write, args=(fd, content), daemon=True)
    try:
        writer.start()
        done = run_child(str(fifo), ["_oxbrow.PyOxbrowConfig.from_toml(rules(path))"], tmp_path)
    finally:
        writer.join(timeout=60)
        os.close(fd)
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert (outcome.get("raised"), outcome.get("message")) == (
        "ConfigError",
        f"config error: configuration error at rules_file: failed to read '{fifo}': failed to read config file: "
        "rules file exceeds maximum size of 1048576 bytes"), (outcome, done.stderr[:2000])


EXPLAIN_RULES = '_oxbrow.route_explain(rules(path), "example.com:80")["matched_rule"]'


def waits_in_poll(pid):
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            number = (task / "syscall").read_text().split()[0]
        except (OSError, IndexError):
            continue
        if number in ("7", "271"):  # poll, ppoll
            return True
    return False


def test_a_rules_fifo_is_read_once_its_writer_comes(tmp_path):
    """The writer opens the FIFO only once the child waits for it: the rules it writes are
    loaded, where a FIFO without a writer used to read as an empty rules file."""
    fifo = tmp_path / "rules.fifo"
    os.mkfifo(fifo)
    command, env = child_command(str(fifo), [EXPLAIN_RULES], tmp_path)
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env) as child:
        try:
            assert "started" in json.loads(child.stdout.readline())
            deadline = time.monotonic() + 60
            while not waits_in_poll(child.pid):
                assert child.poll() is None, "the child ended before a writer came"
                assert time.monotonic() < deadline, "the child never waited for a writer"
            with open(fifo, "wb") as writer:
                writer.write(b"example\\.com\n")
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
    outcome = json.loads(out.splitlines()[-1])
    assert outcome.get("returned") == "rules-file-1", (outcome, err[:2000])


@pytest.mark.parametrize("writer", ["none", "never closes"])
def test_a_rules_fifo_whose_writer_fails_to_come_or_finish_is_refused_past_its_bound(writer, tmp_path):
    fifo = tmp_path / "rules.fifo"
    os.mkfifo(fifo)
    held = os.open(fifo, os.O_RDWR) if writer == "never closes" else None
    try:
        if held is not None:
            os.write(held, b"example")
        done = run_child(str(fifo), [EXPLAIN_RULES], tmp_path)
    finally:
        if held is not None:
            os.close(held)
    outcome = json.loads(done.stdout.splitlines()[-1])
    reason = "no writer opened the FIFO" if writer == "none" else "the FIFO's writer did not finish"
    assert (outcome.get("raised"), outcome.get("message")) == (
        "ConfigError", f"failed to compile config: configuration error at rules_file: failed to read '{fifo}': "
        f"failed to read config file: {reason} within 10 s"), (outcome, done.stderr[:2000])
    assert 10 <= outcome["seconds"] < 20, outcome
