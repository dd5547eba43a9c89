// Every character the pages show exists in a font that scripts/deps
// installs (a missing one shows as an empty box), and the font stacks reach
// the fonts picked for Linux instead of the generic fallbacks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { DIST, use_pages, open_main, open_overlay, base_handlers, record } from './harness.js';

const env = use_pages();
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// The Debian packages scripts/deps installs.
function deps_packages() {
  const text = fs.readFileSync(path.join(root, 'scripts/deps'), 'utf8');
  const list = text.match(/packages=\(([\s\S]*?)\n\)/);
  assert.ok(list, 'scripts/deps has no package list');
  return new Set(list[1].replace(/#.*$/gm, '').split(/\s+/).filter(Boolean));
}

// Non-ASCII characters of the built pages (comments are gone from the build).
function page_characters() {
  const chars = new Map(); // character -> a file that uses it
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (/\.(html|js|css)$/.test(entry.name)) {
        for (const ch of fs.readFileSync(file, 'utf8')) {
          const cp = ch.codePointAt(0);
          // Variation selectors and joiners pick a look; they draw nothing.
          if (cp < 0x80 || (cp >= 0xfe00 && cp <= 0xfe0f) || cp === 0x200d) continue;
          if (!chars.has(ch)) chars.set(ch, path.relative(DIST, file));
        }
      }
    }
  };
  walk(DIST);
  return chars;
}

test('every character the pages use is in a font from a package scripts/deps installs', () => {
  const wanted = deps_packages();
  const chars = page_characters();
  assert.ok(chars.size > 10, `only ${chars.size} characters found in ${DIST}`);
  const owners = new Map(); // font file -> package
  const missing = [];
  for (const [ch, where] of chars) {
    const hex = ch.codePointAt(0).toString(16);
    const files = execFileSync('fc-list', [`:charset=${hex}`, 'file'], { encoding: 'utf8' })
      .split('\n')
      .map((line) => line.replace(/:\s*$/, '').trim())
      .filter(Boolean);
    const unknown = files.filter((f) => !owners.has(f));
    if (unknown.length) {
      let out = '';
      try {
        out = execFileSync('dpkg', ['-S', ...unknown], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      } catch (e) {
        out = e.stdout ?? ''; // files of no package make dpkg fail; the others are listed
      }
      for (const line of out.split('\n')) {
        const at = line.indexOf(': ');
        if (at > 0) owners.set(line.slice(at + 2), line.slice(0, at).split(':')[0]);
      }
      for (const f of unknown) if (!owners.has(f)) owners.set(f, null);
    }
    const from_deps = files.filter((f) => wanted.has(owners.get(f)));
    if (from_deps.length === 0) {
      missing.push(`U+${hex.toUpperCase().padStart(4, '0')} ${ch} (${where}): ${files.length ? files.map((f) => `${path.basename(f)} from ${owners.get(f)}`).join(', ') : 'no font'}`);
    }
  }
  assert.deepEqual(missing, [], 'characters without a font the project installs');
});

// The fonts Chromium really drew a node's text with.
async function drawn_fonts(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root: doc } = await cdp.send('DOM.getDocument', { depth: -1 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: doc.nodeId, selector });
  assert.ok(nodeId, `no ${selector}`);
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  await cdp.detach();
  return fonts.map((f) => f.familyName);
}

test('headings, text and figures are drawn with the fonts picked for Linux', async () => {
  const { page, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({ get_history: { value: [record(12, 4, Date.parse('2025-03-04T09:00:00'))] } }),
  });
  await page.locator('#app').waitFor();
  await page.locator('.entry').first().waitFor();
  const rows = [
    // selector, what it is, the font wanted
    ['#home-words', 'a serif figure', 'P052'],
    ['#page-home .greeting', 'a heading', 'Inter'],
    ['.entry-text', 'body text', 'Inter'],
  ];
  for (const [selector, what, wanted] of rows) {
    const fonts = await drawn_fonts(page, selector);
    const family = await page.evaluate((s) => getComputedStyle(document.querySelector(s)).fontFamily, selector);
    assert.deepEqual(fonts, [wanted], `${what} (${selector}, ${family})`);
  }
  // Monospaced text, made here since no screen at load shows any.
  await page.evaluate(() => {
    const el = document.createElement('span');
    el.className = 'mono';
    el.id = 'mono-probe';
    el.textContent = '0:42 / 20:00';
    document.getElementById('app').append(el);
  });
  assert.deepEqual(await drawn_fonts(page, '#mono-probe'), ['DejaVu Sans Mono']);
  await context.close();

  const overlay = await open_overlay(env.browser, env.server.url);
  await overlay.fake.emit('hud', { state: 'error', message: "Didn't catch that" });
  assert.deepEqual(await drawn_fonts(overlay.page, '#pill-text'), ['Inter']);
  await overlay.context.close();
});
