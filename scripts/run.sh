#!/usr/bin/env bash
# Installs what is missing, builds Release and starts the standalone app.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh --target TOLV_Standalone

app=build/plugin/TOLV_artefacts/Release/Standalone/TOLV
if [ ! -x "$app" ]; then
  echo "run: the standalone app was not built at $app" >&2
  exit 1
fi
exec "$app" "$@"
