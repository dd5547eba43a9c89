import { test } from 'node:test';
import assert from 'node:assert/strict';
import { use_pages, open_main } from './harness.js';

const env = use_pages();

// The endless animations of the page that are playing now.
const endless_running = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations === Infinity)
      .map((a) => a.animationName),
  );

// What the window tells the page: shown or hidden, focused or not.
const window_is = (page, { visible, focused }) =>
  page.evaluate(
    ([v, f]) => {
      Object.defineProperty(document, 'visibilityState', { value: v ? 'visible' : 'hidden', configurable: true });
      Object.defineProperty(document, 'hidden', { value: !v, configurable: true });
      document.hasFocus = () => f;
      document.dispatchEvent(new Event('visibilitychange'));
      window.dispatchEvent(new Event(f ? 'focus' : 'blur'));
    },
    [visible, focused],
  );

test('the main page holds its endless animations still while its window is hidden or in the background', async () => {
  const { page, context, errors } = await open_main(env.browser, env.server.url);
  await page.locator('#page-home .hero-bars').waitFor();
  await window_is(page, { visible: true, focused: true });
  const playing = await endless_running(page);
  assert.ok(playing.includes('hero-bar'), `home's bars play in a focused window: ${playing}`);

  const rows = [
    { visible: false, focused: false, still: true },
    { visible: true, focused: true, still: false },
    { visible: true, focused: false, still: true },
    { visible: true, focused: true, still: false },
  ];
  for (const row of rows) {
    await window_is(page, row);
    const now = await endless_running(page);
    if (row.still) assert.deepEqual(now, [], JSON.stringify(row));
    else assert.ok(now.includes('hero-bar'), JSON.stringify(row));
  }
  assert.deepEqual(errors, []);
  await context.close();
});
