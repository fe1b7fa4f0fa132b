#!/usr/bin/env bash
# Installs what is missing, builds Release and starts the standalone app.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

app=$(find build -type f -name TOLV -perm -u+x -path '*Standalone*' 2>/dev/null | head -n 1)
if [ -z "$app" ]; then
  echo "run: the build is up to date; the standalone app is not part of the build yet."
  exit 0
fi
exec "$app" "$@"
