#!/usr/bin/env bash
# Renders the icon's PNGs and the Windows icon group from korvan.svg. Run after editing it.
set -euo pipefail
cd "$(dirname "$0")"

for size in 16 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" korvan.svg -o "icons/korvan-$size.png"
done

# An icon group of PNG images, the sizes Windows asks for.
python3 - <<'PY'
import struct
sizes = [16, 24, 32, 48, 256]
images = [open(f"icons/korvan-{s}.png", "rb").read() for s in sizes]
header = struct.pack("<HHH", 0, 1, len(images))
offset = len(header) + 16 * len(images)
entries = b""
for size, data in zip(sizes, images):
    dim = 0 if size == 256 else size
    entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
with open("korvan.ico", "wb") as out:
    out.write(header + entries + b"".join(images))
PY
