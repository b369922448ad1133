#!/usr/bin/env bash
# Runs the Python suites against the sanitizer build of _oxbrow; "no tests collected" counts as
# success while there are none.
set -uo pipefail
python=${1:-/usr/bin/python3}
# The module is built with AddressSanitizer, whose runtime must be loaded before the interpreter;
# libstdc++ comes along so that the sanitizer's exception interceptor finds the real one.
asan=$(gcc -print-file-name=libasan.so)
stdcxx=$(gcc -print-file-name=libstdc++.so)
export LD_PRELOAD="$asan:$stdcxx${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
"$python" -m pytest -q -p no:cacheprovider tests/python
rc=$?
if [ "$rc" -eq 5 ]; then
  echo "pytest: no tests collected"
  exit 0
fi
exit "$rc"
