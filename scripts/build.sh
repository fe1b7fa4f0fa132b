#!/usr/bin/env bash
# Configures and builds the project in build/ (Release). Extra arguments are
# passed to the build step, e.g. a target name.
set -euo pipefail
cd "$(dirname "$0")/.."

# juce_core stamps __DATE__/__TIME__; without this ccache never hits on JUCE.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"

build_dir=build
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build_dir" "$@"
