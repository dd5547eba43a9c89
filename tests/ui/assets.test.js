// The built front end: exactly the eight files the shell embeds, wired to each
// other by their hashed names. The texts are checked on the screens that show
// them (screen_texts.test.js and the page tests).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DIST } from './harness.js';

function files(dir, prefix = '') {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(path.join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`],
  );
}

const H = '[A-Za-z0-9_-]{8}';

test('the build is exactly the eight-file asset set, each page loading its own files', () => {
  const list = files(DIST);
  const patterns = [
    new RegExp(`^assets/event-${H}\\.js$`),
    new RegExp(`^assets/logo-${H}\\.png$`),
    new RegExp(`^assets/main-${H}\\.css$`),
    new RegExp(`^assets/main-${H}\\.js$`),
    new RegExp(`^assets/overlay-${H}\\.css$`),
    new RegExp(`^assets/overlay-${H}\\.js$`),
    /^index\.html$/,
    /^overlay\.html$/,
  ];
  assert.equal(list.length, 8, list.join(', '));
  const [event, logo, main_css, main_js, overlay_css, overlay_js] = patterns.map((p) => {
    const found = list.filter((f) => p.test(f));
    assert.equal(found.length, 1, `${p}: ${list.join(', ')}`);
    return found[0];
  });

  const index = fs.readFileSync(path.join(DIST, 'index.html'), 'utf8');
  assert.match(index, /<html lang="en">/);
  assert.match(index, /<title>Quillora<\/title>/);
  assert.match(index, new RegExp(`<script type="module"[^>]* src="/${main_js}"`));
  assert.match(index, new RegExp(`<link rel="modulepreload"[^>]* href="/${event}"`));
  assert.match(index, new RegExp(`<link rel="stylesheet"[^>]* href="/${main_css}"`));
  const overlay = fs.readFileSync(path.join(DIST, 'overlay.html'), 'utf8');
  assert.match(overlay, /<title>Quillora Overlay<\/title>/);
  assert.match(overlay, new RegExp(`<script type="module"[^>]* src="/${overlay_js}"`));
  assert.match(overlay, new RegExp(`<link rel="modulepreload"[^>]* href="/${event}"`));
  assert.match(overlay, new RegExp(`<link rel="stylesheet"[^>]* href="/${overlay_css}"`));

  // Both scripts take the bridge from the shared chunk.
  for (const script of [main_js, overlay_js]) {
    const src = fs.readFileSync(path.join(DIST, script), 'utf8');
    assert.ok(src.includes(`./${path.basename(event)}`), `${script} imports the bridge chunk`);
  }
  // The logo: drawn by the main style sheet, a 128 x 128 8-bit RGBA PNG.
  const css = fs.readFileSync(path.join(DIST, main_css), 'utf8');
  assert.ok(css.includes(`/${logo}`) || css.includes(path.basename(logo)), 'style sheet draws the logo');
  const png = fs.readFileSync(path.join(DIST, logo));
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.readUInt32BE(16), 128);
  assert.equal(png.readUInt32BE(20), 128);
  assert.equal(png[24], 8, 'bit depth');
  assert.equal(png[25], 6, 'colour type RGBA');
});
