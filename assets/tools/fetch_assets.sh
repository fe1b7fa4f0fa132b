#!/usr/bin/env bash
# Rebuilds the font and icon files in assets/ from their npm packages, and the
# flute recording from its script. The committed files are the source of
# truth; run this only to rebuild them. Needs npm, Debian's python3-fonttools
# and python3-numpy, and network access to the npm registry.
set -euo pipefail
cd "$(dirname "$0")/.."

poppins_version=5.3.0
feather_version=4.29.2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "@fontsource/poppins@$poppins_version" "feather-icons@$feather_version" >/dev/null)
mkdir -p "$work/poppins" "$work/feather"
tar xzf "$work/fontsource-poppins-$poppins_version.tgz" -C "$work/poppins"
tar xzf "$work/feather-icons-$feather_version.tgz" -C "$work/feather"

/usr/bin/python3 tools/convert_font.py \
  "$work/poppins/package/files/poppins-latin-400-normal.woff" fonts/Poppins-Regular.ttf
cp "$work/poppins/package/LICENSE" fonts/OFL.txt

for icon in play square fast-forward rewind circle download x; do
  cp "$work/feather/package/dist/icons/$icon.svg" "icons/$icon.svg"
done
# The smile's eyes as round dots rather than zero-length lines, so that they
# survive turning the outline into a filled path.
sed -e 's|<line x1="9" y1="9" x2="9.01" y2="9"></line>|<circle cx="9" cy="9" r="1.25" stroke-width="2.4"></circle>|' \
    -e 's|<line x1="15" y1="9" x2="15.01" y2="9"></line>|<circle cx="15" cy="9" r="1.25" stroke-width="2.4"></circle>|' \
    "$work/feather/package/dist/icons/smile.svg" > icons/smile.svg
cp "$work/feather/package/LICENSE" icons/LICENSE

/usr/bin/python3 tools/render_flute.py audio/flute.wav
