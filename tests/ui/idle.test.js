import { test } from 'node:test';
import assert from 'node:assert/strict';
import { use_pages, open_main, base_handlers, settings } from './harness.js';

const env = use_pages();

// The animations of the page that repeat and are playing now.
const repeating_running = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations > 1)
      .map((a) => a.animationName),
  );

// Every animation of the page that never ends.
const endless = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.effect.getComputedTiming().endTime === Infinity)
      .map((a) => a.animationName),
  );

// Waits until nothing of the page moves any more (bounded by the test's
// own timeout: the decorations end after a few seconds).
const comes_to_rest = (page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, {
    timeout: 60000,
    polling: 250,
  });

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

test('the main page holds its decorations still while its window is hidden or in the background', async () => {
  const { page, context, errors } = await open_main(env.browser, env.server.url);
  await page.locator('#page-home .hero-bars').waitFor();
  await window_is(page, { visible: true, focused: true });
  const playing = await repeating_running(page);
  assert.ok(playing.includes('hero-bar'), `home's bars play in a focused window: ${playing}`);

  const rows = [
    { visible: false, focused: false, still: true },
    { visible: true, focused: true, still: false },
    { visible: true, focused: false, still: true },
    { visible: true, focused: true, still: false },
  ];
  for (const row of rows) {
    await window_is(page, row);
    const now = await repeating_running(page);
    if (row.still) assert.deepEqual(now, [], JSON.stringify(row));
    else assert.ok(now.includes('hero-bar'), JSON.stringify(row));
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('a focused page left alone comes to rest, and plays again when the user comes back', async () => {
  const { page, context, errors } = await open_main(env.browser, env.server.url);
  await page.locator('#page-home .hero-bars').waitFor();
  await window_is(page, { visible: true, focused: true });
  assert.ok((await repeating_running(page)).includes('hero-bar'));
  await comes_to_rest(page);
  assert.deepEqual(await repeating_running(page), []);

  // Away and back: the bars play their cycles again, then rest again.
  await window_is(page, { visible: true, focused: false });
  await window_is(page, { visible: true, focused: true });
  assert.ok((await repeating_running(page)).includes('hero-bar'), 'the bars play again when the window is back');
  await comes_to_rest(page);

  // Every page of the window: nothing on it plays for ever.
  const pages = await page.evaluate(() => [...document.querySelectorAll('.nav-btn[data-page]')].map((b) => b.dataset.page));
  assert.ok(pages.length >= 4, `${pages}`);
  for (const name of pages) {
    await page.locator(`.nav-btn[data-page="${name}"]`).click();
    await page.locator(`#page-${name}`).waitFor();
    assert.deepEqual(await endless(page), [], `page ${name}`);
  }
  await comes_to_rest(page);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the guide's first screen comes to rest: the caret and the pill's levels stop after a few cycles", async () => {
  const { page, context, errors } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({ get_settings: { value: settings({ onboarded: false }) } }),
  });
  await page.waitForFunction(
    () => document.querySelector('#onboarding .ob-step:not([hidden])')?.dataset.step === 'welcome',
  );
  await window_is(page, { visible: true, focused: true });
  const playing = await repeating_running(page);
  assert.ok(playing.includes('blink') && playing.includes('swing'), `the first screen moves at first: ${playing}`);
  assert.deepEqual(await endless(page), []);
  await comes_to_rest(page);
  assert.deepEqual(errors, []);
  await context.close();
});
