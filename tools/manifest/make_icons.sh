#!/usr/bin/env bash
# Draws the application icons into icons/ (run once by hand; the files are committed).
# The design: a rounded violet square with a white "V". Every PNG is 8-bit RGBA, non-interlaced,
# without time chunks, so the build's decoder reads 32x32.png and reruns give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=icons
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 1024x1024 gradient:'#8b5cf6-#3730a3' \
  \( -size 1024x1024 xc:none -fill white -draw 'roundrectangle 40,40 983,983 210,210' \) \
  -alpha off -compose CopyOpacity -composite \
  -fill none -stroke white -strokewidth 120 -draw 'stroke-linecap round stroke-linejoin round polyline 292,318 512,724 732,318' \
  "$work/master.png"

png() {  # size, target
  convert "$work/master.png" -filter Lanczos -resize "$1x$1" -strip -depth 8 -interlace none \
    -define png:color-type=6 -define png:exclude-chunks=date,time "PNG32:$2"
}
png 32 "$out/32x32.png"
png 128 "$out/128x128.png"
png 256 "$out/128x128@2x.png"
for s in 16 32 48 64 512; do png "$s" "$work/$s.png"; done
convert "$work/16.png" "$work/32.png" "$work/48.png" "$out/128x128@2x.png" "$out/icon.ico"

# An icns container is the magic "icns", the total length, then chunks of a 4-byte type, a 4-byte
# length (header included) and the data; modern types hold plain PNG files.
python3 - "$work" "$out/128x128.png" "$out/128x128@2x.png" "$out/icon.icns" <<'PY'
import struct, sys
work, png128, png256, target = sys.argv[1:]
chunks = [(b"icp4", f"{work}/16.png"), (b"icp5", f"{work}/32.png"), (b"ic11", f"{work}/32.png"),
          (b"icp6", f"{work}/64.png"), (b"ic12", f"{work}/64.png"), (b"ic07", png128),
          (b"ic08", png256), (b"ic13", png256), (b"ic09", f"{work}/512.png")]
body = b""
for kind, path in chunks:
    data = open(path, "rb").read()
    body += kind + struct.pack(">I", len(data) + 8) + data
open(target, "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
