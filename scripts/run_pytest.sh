#!/usr/bin/env bash
# Runs the Python suites; "no tests collected" counts as success while there are none.
set -uo pipefail
python=${1:-/usr/bin/python3}
"$python" -m pytest -q tests/python
rc=$?
if [ "$rc" -eq 5 ]; then
  echo "pytest: no tests collected"
  exit 0
fi
exit "$rc"
