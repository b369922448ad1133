"""The URL case table of tests/uri/url_cases.json, which the C++ suite runs through our parser,
run through Node's URL, so that the table says what the standard says."""

import json
import subprocess
from pathlib import Path

from oxbrow_support import require

TABLE = Path(__file__).resolve().parents[1] / "uri" / "url_cases.json"

SCRIPT = r"""
const cases = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));
const out = cases.map((c) => {
  try {
    const u = new URL(c.input);
    return {scheme: u.protocol.slice(0, -1), username: u.username, password: u.password, host: u.hostname,
            port: u.port};
  } catch (e) {
    return {error: true};
  }
});
process.stdout.write(JSON.stringify(out));
"""


def test_node_agrees_with_every_case():
    node = require("node")
    cases = json.loads(TABLE.read_text())
    done = subprocess.run([node, "-e", SCRIPT, str(TABLE)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    disagreements = [(c["input"], g, c["expect"]) for c, g in zip(cases, got) if g != c["expect"]]
    assert disagreements == []
