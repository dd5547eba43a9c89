#!/bin/sh
# Regenerates the bundle icons from the front end's logo (ImageMagick and node).
set -eu
cd "$(dirname "$0")"
logo=../ui/src/assets/logo.png
convert "$logo" -resize 32x32 PNG32:32x32.png
convert "$logo" -resize 128x128 PNG32:128x128.png
convert "$logo" -filter Lanczos -resize 256x256 PNG32:128x128@2x.png
convert "$logo" -define icon:auto-resize=256,128,64,48,32,16 icon.ico
# icns: a header and PNG-payload entries (ic07 = 128 px, ic08 = 256 px).
node -e '
const fs = require("fs");
const entry = (type, file) => {
  const png = fs.readFileSync(file);
  const head = Buffer.alloc(8);
  head.write(type, 0, "ascii");
  head.writeUInt32BE(png.length + 8, 4);
  return Buffer.concat([head, png]);
};
const body = Buffer.concat([entry("ic07", "128x128.png"), entry("ic08", "128x128@2x.png")]);
const head = Buffer.alloc(8);
head.write("icns", 0, "ascii");
head.writeUInt32BE(body.length + 8, 4);
fs.writeFileSync("icon.icns", Buffer.concat([head, body]));
'
