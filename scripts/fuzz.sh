#!/usr/bin/env bash
# Builds every fuzz target with clang and runs each for FUZZ_SECONDS (default 60), seeded from the
# tests. Fails on any finding; a crashing input is kept under build/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
jobs="${JOBS:-$(nproc)}"
build=build/fuzz
# The TOML reader is seeded from the conformance cases Debian ships (scripts/deps.sh) and from a
# fuller corpus when OXBROW_TOML_CORPUS names one; a corpus that is missing fails the run.
toml_corpora=(/usr/share/gocode/src/github.com/BurntSushi/toml/internal/toml-test ${OXBROW_TOML_CORPUS:+"$OXBROW_TOML_CORPUS"})
for source in "${toml_corpora[@]}"; do
  if [ ! -d "$source/tests" ]; then
    echo "fuzz: TOML conformance corpus missing at $source/tests" >&2
    exit 1
  fi
done
# Every folder the seeds are taken from; the run must leave each as it found it.
seed_sources=("${toml_corpora[@]}" examples tests)
sources_digest() {
  find "${seed_sources[@]}" -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum
}
sources_before=$(sources_digest)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DOXBROW_TESTS=OFF -DOXBROW_FUZZ=ON >/dev/null
targets=$(sed -n 's/^oxbrow_fuzz_target(\([a-z_0-9]*\).*/\1/p' tests/fuzz/CMakeLists.txt)
cmake --build "$build" -j "$jobs" --target $(printf 'fuzz_%s ' $targets)

# String literals of the test sources that hold `needle`, one seed file each.
seed_literals() {
  local dir=$1 needle=$2
  shift 2
  grep -ohE '"([^"\\]|\\.)*"' "$@" 2>/dev/null | grep -F -- "$needle" | sed 's/^"//; s/"$//' |
    sort -u | awk -v dir="$dir" '{ f = sprintf("%s/lit-%05d", dir, NR); printf "%s", $0 > f; close(f) }'
}

seed() {
  local target=$1 dir=$2 source
  mkdir -p "$dir"
  case "$target" in
    toml_reader)
      for source in "${toml_corpora[@]}"; do
        find "$source/tests" -name '*.toml' -size -64k -exec cp -t "$dir" --backup=numbered {} +
      done
      cp examples/*.toml "$dir"/ ;;
    proxy_uri)
      seed_literals "$dir" "://" tests/uri/*.cpp tests/config/*.cpp ;;
    *)
      python3 tests/fuzz/seeds.py "$target" "$dir" ;;
  esac
}

status=0
for target in $targets; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  rm -rf "$findings"
  mkdir -p "$findings"
  seed "$target" "$corpus"
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/" -print_final_stats=0 "$corpus" >"$build/$target.log" 2>&1; then
    echo "fuzz: $target found a fault; see $build/$target.log and $findings/" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  fi
done
if [ "$(sources_digest)" != "$sources_before" ]; then
  echo "fuzz: the run changed a folder its seeds come from: ${seed_sources[*]}" >&2
  status=1
fi
exit "$status"
