#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: only what is
# missing is installed, without prompts, through sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  juce-modules-source juce-tools libjack-jackd2-dev
  libflac-dev libvorbis-dev libogg-dev
  xvfb xauth jalv jackd2 imagemagick xdotool
  ardour python3
  clang libfuzzer-14-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
if ! { "${sudo_cmd[@]}" apt-get update -qq && \
       "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  echo "setup: package installation failed" >&2
  exit 1
fi
rm -f "$log"
echo "setup: done"
