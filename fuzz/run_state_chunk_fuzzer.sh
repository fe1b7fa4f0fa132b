#!/usr/bin/env bash
# Seeds a fresh corpus from encoded chunks and runs the decoder fuzzer for a
# fixed number of inputs with a fixed seed, so that a run is repeatable.
set -euo pipefail
fuzzer=$1 seeds=$2 runs=${3:-20000}

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
"$seeds" "$corpus"
"$fuzzer" -runs="$runs" -seed=1 -max_len=4096 -print_final_stats=1 "$corpus"
