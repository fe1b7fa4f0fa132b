#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Then builds
# the engine, signal-stage and grid tests again under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan/) and under ThreadSanitizer
# (build-tsan/), without JUCE, and runs them: any report fails the run. When
# clang is there, the state chunk decoder's fuzzer is built (build-fuzz/) and
# run for a fixed number of inputs. The last line sums up every run as CTest does.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

# juce_core stamps __DATE__/__TIME__; without this ccache never hits on JUCE.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"

failed=0
passed_count=0
total_count=0
summaries=()

# Runs the tests of one build folder; a failure is remembered, not fatal, so
# that every folder reports.
run_tests() {
  local dir=$1 log line
  log=$(mktemp)
  if ! ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$(nproc)" | tee "$log"; then
    failed=1
  fi
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  rm -f "$log"
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_count=$((total_count + BASH_REMATCH[2]))
    passed_count=$((passed_count + BASH_REMATCH[2] - BASH_REMATCH[1]))
    summaries+=("$dir: $line")
  else
    failed=1
    summaries+=("$dir: no test summary")
  fi
}

run_tests build

for sanitizer in address-undefined thread; do
  case $sanitizer in
    address-undefined) dir=build-asan ;;
    thread) dir=build-tsan ;;
  esac
  echo "== $dir: engine, signal-stage and grid tests under -fsanitize=$sanitizer"
  started=$SECONDS
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLV_SANITIZE="$sanitizer" \
    -DTOLV_BUILD_PLUGIN=OFF -DTOLV_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$dir" --target tolv_engine_tests tolv_dsp_tests tolv_grid_tests
  run_tests "$dir"
  echo "== $dir: built and tested in $((SECONDS - started)) s"
done

if command -v clang++ >/dev/null 2>&1; then
  echo "== build-fuzz: the state chunk decoder under libFuzzer"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLV_BUILD_PLUGIN=OFF -DTOLV_BUILD_TESTS=OFF -DTOLV_BUILD_BENCHMARKS=OFF -DTOLV_BUILD_FUZZERS=ON >/dev/null
  cmake --build build-fuzz --target tolv_state_chunk_fuzzer tolv_state_chunk_seeds
  run_tests build-fuzz
fi

echo
printf '%s\n' "${summaries[@]}"
if [ "$total_count" -gt 0 ]; then
  percent=$((passed_count * 100 / total_count))
else
  percent=0
fi
echo "$percent% tests passed, $((total_count - passed_count)) tests failed out of $total_count"
exit "$failed"
