import { test } from 'node:test';
import assert from 'node:assert/strict';
import { use_pages, open_overlay } from './harness.js';

const env = use_pages();

// What the page shows right now: the pill's and bubble's visibility, the
// pill's state, which children are displayed and the texts.
function snapshot(page) {
  return page.evaluate(() => {
    const pill = document.getElementById('pill');
    const bubble = document.getElementById('bubble');
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    return {
      pill: !pill.classList.contains('hidden'),
      bubble: !bubble.classList.contains('hidden'),
      state: pill.dataset.state,
      error: pill.classList.contains('error'),
      children: ['orb', 'wave', 'dots', 'check', 'pill-text', 'timer'].filter(shown),
      lvl: pill.style.getPropertyValue('--lvl'),
      pill_text: document.getElementById('pill-text').textContent,
      timer: document.getElementById('timer').textContent,
      bubble_text: bubble.textContent,
    };
  });
}

const hud = (fake, state, message = '') => fake.emit('hud', { state, message });

// Transitions run on real time, whatever the page's clock says, and on a
// loaded machine they start late: wait until none is running, polled from
// here so that a page clock held by the test does not hold the wait.
async function transitions_over(page) {
  const running = () =>
    page.evaluate(() => document.getAnimations().some((a) => a instanceof CSSTransition && a.playState === 'running'));
  for (let i = 0; i < 200; i += 1) {
    if (!(await running())) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('transitions still running after 10 s');
}

test('at load the page listens to hud, level and live-text, sends no command and shows nothing', async () => {
  const { page, fake, context, errors } = await open_overlay(env.browser, env.server.url);
  const log = await fake.log();
  assert.deepEqual(log.map((e) => e.listen).sort(), ['hud', 'level', 'live-text']);
  assert.equal(log.filter((e) => e.cmd).length, 0);
  const s = await snapshot(page);
  assert.equal(s.pill, false);
  assert.equal(s.bubble, false);
  assert.equal(await page.title(), 'Quillora Overlay');
  assert.equal(await page.locator('#wave i').count(), 11);
  assert.equal(await page.locator('#dots i').count(), 3);
  assert.equal(await page.locator('#check').textContent(), '✓');
  assert.deepEqual(errors, []);
  await context.close();
});

test('each state shows its own content in the pill', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  const rows = [
    { state: 'listening', message: '', children: ['orb', 'wave'], error: false },
    { state: 'locked', message: '20', children: ['orb', 'wave', 'timer'], error: false },
    { state: 'thinking', message: '', children: ['dots'], error: false },
    { state: 'done', message: '', children: ['check'], error: false },
    { state: 'error', message: 'Microphone unplugged', children: ['pill-text'], error: true },
  ];
  for (const row of rows) {
    await hud(fake, row.state, row.message);
    const s = await snapshot(page);
    assert.equal(s.pill, true, row.state);
    assert.equal(s.state, row.state);
    assert.equal(s.error, row.error, row.state);
    assert.deepEqual(s.children, row.children, row.state);
  }
  assert.equal((await snapshot(page)).pill_text, 'Microphone unplugged');
  await hud(fake, 'hidden');
  const s = await snapshot(page);
  assert.equal(s.pill, false);
  assert.equal(s.bubble, false);
  assert.equal(s.error, false);
  await context.close();
});

test('the pill sits 44 px from the top, centred, above the bubble, 40 px high and wider when locked', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url);
  await hud(fake, 'listening');
  await fake.emit('live-text', 'hello there');
  await page.waitForTimeout(600); // let the show transitions finish
  await transitions_over(page);
  const box = await page.evaluate(() => {
    const p = document.getElementById('pill').getBoundingClientRect();
    const b = document.getElementById('bubble').getBoundingClientRect();
    const cs = getComputedStyle(document.getElementById('pill'));
    return { p: { top: p.top, bottom: p.bottom, cx: p.left + p.width / 2, h: p.height }, b_top: b.top, min: cs.minWidth };
  });
  assert.equal(Math.round(box.p.top), 44);
  assert.equal(Math.round(box.p.h), 40);
  assert.equal(Math.round(box.p.cx), 640);
  assert.ok(box.b_top >= box.p.bottom + 9, 'bubble below the pill');
  assert.equal(box.min, '112px');
  await hud(fake, 'locked', '20');
  await page.waitForTimeout(400); // min-width eases over 0.25 s
  await transitions_over(page);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('pill')).minWidth), '168px');
  const page_look = await page.evaluate(() => ({
    bg: getComputedStyle(document.body).backgroundColor,
    events: getComputedStyle(document.body).pointerEvents,
    overflow: getComputedStyle(document.body).overflow,
  }));
  assert.deepEqual(page_look, { bg: 'rgba(0, 0, 0, 0)', events: 'none', overflow: 'hidden' });
  await context.close();
});

test('locked counts up against the limit, once a second, restarting on a new locked', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  const timer = async () => (await snapshot(page)).timer;

  await hud(fake, 'locked', '20');
  assert.equal(await timer(), '0:00 / 20:00');
  await page.clock.runFor(999);
  assert.equal(await timer(), '0:00 / 20:00');
  await page.clock.runFor(1);
  assert.equal(await timer(), '0:01 / 20:00');
  await page.clock.runFor(6000);
  assert.equal(await timer(), '0:07 / 20:00');
  await page.clock.runFor(743_000);
  assert.equal(await timer(), '12:30 / 20:00');

  // A second locked half-way through a second: one fresh timer from 0:00,
  // and the old one never writes again.
  await page.clock.runFor(500);
  await hud(fake, 'locked', '5');
  assert.equal(await timer(), '0:00 / 5:00');
  await page.clock.runFor(700); // the old timer's next tick would have come here
  assert.equal(await timer(), '0:00 / 5:00');
  await page.clock.runFor(300);
  assert.equal(await timer(), '0:01 / 5:00');

  for (const message of ['', 'abc', '0']) {
    await hud(fake, 'locked', message);
    assert.equal(await timer(), '0:00', `message ${JSON.stringify(message)}`);
    await page.clock.runFor(1000);
    assert.equal(await timer(), '0:01');
    await page.clock.runFor(1000);
    assert.equal(await timer(), '0:02');
  }

  // Any other state stops the timer.
  await hud(fake, 'thinking');
  await page.clock.runFor(5000);
  assert.equal(await timer(), '0:02');
  await context.close();
});

test('done hides the pill and bubble after 700 ms, error after 4,500 ms', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  for (const [state, message, ms] of [
    ['done', '', 700],
    ['error', 'Didn\'t catch that', 4500],
  ]) {
    await hud(fake, 'listening');
    await fake.emit('live-text', 'some words');
    await hud(fake, 'thinking');
    assert.equal((await snapshot(page)).bubble, true);
    await hud(fake, state, message);
    await page.clock.runFor(ms - 1);
    let s = await snapshot(page);
    assert.equal(s.pill, true, `${state} still shown at ${ms - 1} ms`);
    await page.clock.runFor(1);
    s = await snapshot(page);
    assert.equal(s.pill, false, `${state} hidden at ${ms} ms`);
    assert.equal(s.bubble, false);
    assert.equal(s.state, state, 'an auto-hide keeps the state');
  }
  assert.equal((await snapshot(page)).pill_text, "Didn't catch that");
  await context.close();
});

// Errors the HUD shows, the longest first; the instruction at the end of a
// message is the part a cut would lose. The overlay is 800 px wide (640 at
// 2x scale on a 1280 px display) and 190 px high.
const HUD_ERRORS = [
  "The on-device speech model isn't downloaded yet. Open Settings \u2192 General \u2192 Manage models and click Download (one time, free).",
  'Quillora Ultra sent an answer that could not be read. Please try again.',
  "Can't reach Quillora Ultra. Check your internet connection.",
  'Something went wrong with this dictation. Please try again.',
  "Couldn't paste into the app. The text is on the clipboard.",
  'Microphone error: the microphone did not start within 2000 ms',
  'Microphone error: unsupported microphone sample format I24',
  'Microphone error: the microphone was disconnected. What you said until then was typed.',
  'Microphone error: the microphone is in use by another program',
  'The on-device transcription stopped unexpectedly: std::bad_alloc',
  // The cloud service's own messages come through as they are.
  'Your audio could not be transcribed because the request took longer than the service allows for one dictation. ' +
    'Try a shorter dictation, or switch to the on-device model in Settings, which has no such limit, and try again.',
  "Didn't catch that",
];

test('every error the HUD shows is readable in full, inside the window', async () => {
  for (const viewport of [
    { width: 800, height: 190 },
    { width: 640, height: 190 },
  ]) {
    const { page, fake, context } = await open_overlay(env.browser, env.server.url, { viewport, clock: true });
    for (const message of HUD_ERRORS) {
      await hud(fake, 'error', message);
      await page.clock.runFor(600); // the show transitions
      const look = await page.evaluate(() => {
        const pill = document.getElementById('pill');
        const text = document.getElementById('pill-text');
        const box = (el) => {
          const r = el.getBoundingClientRect();
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height };
        };
        return {
          text: text.textContent,
          pill: box(pill),
          // The layout's height: the show transition may still scale the box.
          pill_height: pill.offsetHeight,
          inner: box(text),
          cut: text.scrollWidth > text.clientWidth + 1 || text.scrollHeight > text.clientHeight + 1,
          ellipsis: getComputedStyle(text).textOverflow,
          lines: Math.round(text.getBoundingClientRect().height / parseFloat(getComputedStyle(text).lineHeight)),
        };
      });
      const what = `${viewport.width} px: ${message.slice(0, 40)}`;
      assert.equal(look.text, message, what);
      assert.equal(look.cut, false, `${what}: the text is cut`);
      assert.notEqual(look.ellipsis, 'ellipsis', what);
      // The text lies inside the pill, clear of its rounded ends, and the
      // pill (with room for its shadow) inside the window.
      assert.ok(look.inner.left >= look.pill.left + 12 && look.inner.right <= look.pill.right - 12, `${what}: ${JSON.stringify(look)}`);
      assert.ok(look.inner.top >= look.pill.top && look.inner.bottom <= look.pill.bottom, `${what}: ${JSON.stringify(look)}`);
      assert.ok(look.pill.left >= 0 && look.pill.right <= viewport.width, `${what}: ${JSON.stringify(look.pill)}`);
      assert.ok(look.pill.bottom <= viewport.height - 30, `${what}: ${JSON.stringify(look.pill)}`);
      assert.ok(look.lines <= 4, `${what}: ${look.lines} lines`);
      if (message.length <= 60) assert.equal(look.pill_height, 40, `${what}: one line keeps the pill`);
      if (message === HUD_ERRORS[0]) assert.ok(look.lines <= 2, `${what}: ${look.lines} lines`);
    }
    await context.close();
  }
});

test('error without a message reads "Something went wrong" and hides the bubble at once', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  await hud(fake, 'listening');
  await fake.emit('live-text', 'half a sentence');
  assert.equal((await snapshot(page)).bubble, true);
  await fake.emit('hud', { state: 'error' });
  const s = await snapshot(page);
  assert.equal(s.pill_text, 'Something went wrong');
  assert.equal(s.bubble, false);
  await hud(fake, 'error', '');
  assert.equal((await snapshot(page)).pill_text, 'Something went wrong');
  await context.close();
});

test('a new state cancels the pending auto-hide', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  await hud(fake, 'done');
  await page.clock.runFor(300);
  await hud(fake, 'hidden');
  assert.equal((await snapshot(page)).pill, false, 'hidden acts at once');
  await page.clock.runFor(100);
  await hud(fake, 'listening');
  await page.clock.runFor(1000); // past the cancelled 700 ms
  assert.equal((await snapshot(page)).pill, true);

  await hud(fake, 'error', 'Could not start the microphone');
  await page.clock.runFor(4000);
  await hud(fake, 'listening');
  await page.clock.runFor(1000);
  assert.equal((await snapshot(page)).pill, true, 'the error timeout was cancelled');
  await context.close();
});

test('a busy notice shows the press was heard, then the pill goes back to what it showed', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  const notice = 'Still transcribing your last dictation';
  // Over a transcription: the dots with the notice, then the dots alone,
  // live text still taken.
  await hud(fake, 'listening');
  await fake.emit('live-text', 'some words');
  await hud(fake, 'thinking');
  await hud(fake, 'busy', notice);
  let s = await snapshot(page);
  assert.deepEqual([s.pill, s.state, s.error, s.children, s.pill_text, s.bubble],
    [true, 'busy', false, ['dots', 'pill-text'], notice, true]);
  await page.clock.runFor(1499);
  assert.equal((await snapshot(page)).state, 'busy');
  await page.clock.runFor(1);
  s = await snapshot(page);
  assert.deepEqual([s.pill, s.state, s.children], [true, 'thinking', ['dots']]);
  await fake.emit('live-text', 'more words');
  assert.equal((await snapshot(page)).bubble_text, 'more words');
  // The transcription's end takes over at once.
  await hud(fake, 'busy', notice);
  await hud(fake, 'done');
  await page.clock.runFor(700);
  assert.equal((await snapshot(page)).pill, false);

  // After the pill had gone (pasting, or done already): the notice, then
  // nothing.
  await hud(fake, 'busy', notice);
  s = await snapshot(page);
  assert.deepEqual([s.pill, s.state, s.pill_text], [true, 'busy', notice]);
  await page.clock.runFor(1500);
  assert.equal((await snapshot(page)).pill, false);
  await context.close();
});

test('live text: trimmed, cut to the last 160 characters, only while recording or thinking', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  const bubble = async () => {
    const s = await snapshot(page);
    return s.bubble ? s.bubble_text : null;
  };

  await fake.emit('live-text', 'before any dictation');
  assert.equal(await bubble(), null, 'ignored while hidden');

  await hud(fake, 'listening');
  await fake.emit('live-text', '  hello world  ');
  assert.equal(await bubble(), 'hello world');

  const long = Array.from({ length: 200 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
  await fake.emit('live-text', long);
  assert.equal(await bubble(), `…${long.slice(40)}`);
  assert.equal((await bubble()).length, 161);
  const exactly = long.slice(0, 160);
  await fake.emit('live-text', exactly);
  assert.equal(await bubble(), exactly, '160 characters are shown whole');

  await fake.emit('live-text', '    ');
  assert.equal(await bubble(), null, 'only spaces hide the bubble');

  await hud(fake, 'locked', '20');
  await fake.emit('live-text', 'hands free');
  assert.equal(await bubble(), 'hands free');
  await hud(fake, 'listening');
  assert.equal(await bubble(), 'hands free', 'listening after a recording state keeps the bubble');
  await hud(fake, 'thinking');
  await fake.emit('live-text', 'still thinking');
  assert.equal(await bubble(), 'still thinking');

  await hud(fake, 'done');
  await fake.emit('live-text', 'too late');
  assert.equal((await snapshot(page)).bubble_text, 'still thinking', 'ignored after done');

  // The first listening of a new dictation hides the old bubble.
  await hud(fake, 'thinking');
  await fake.emit('live-text', 'old');
  await hud(fake, 'listening');
  assert.equal(await bubble(), null);
  await context.close();
});

test('the bubble clamps to two lines within min(560 px, 70 %)', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { viewport: { width: 700, height: 500 } });
  await hud(fake, 'listening');
  await fake.emit('live-text', 'word '.repeat(100));
  await page.waitForTimeout(400);
  const look = await page.evaluate(() => {
    const b = document.getElementById('bubble');
    const cs = getComputedStyle(b);
    // The layout's width: the show transition may still scale the box.
    return { width: b.offsetWidth, height: b.clientHeight, line: parseFloat(cs.lineHeight) };
  });
  assert.ok(look.width <= 490 + 0.5, `width ${look.width} within 70 % of 700`);
  assert.ok(look.width >= 480, `width ${look.width}: a long text takes the width it may`);
  // two lines of text plus 9 px padding above and below
  assert.ok(Math.abs(look.height - (2 * look.line + 18)) < 1.5, `height ${look.height}`);
  await context.close();
});

test('level smooths into --lvl and draws the wave', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  // Heights as written by the page (the style object drops a trailing ".0").
  const bars = () =>
    page.evaluate(() => Array.from(document.querySelectorAll('#wave i'), (i) => parseFloat(i.style.height)));
  const lvl = async () => (await snapshot(page)).lvl;
  // The page draws a level at its next frame (83 ms apart).
  const level = async (v) => {
    await fake.emit('level', v);
    await page.clock.runFor(90);
  };

  await hud(fake, 'listening');
  await level(0);
  assert.deepEqual(await bars(), Array(11).fill(3), 'silence: every bar 3 px');
  assert.equal(await lvl(), '0.000');

  await page.evaluate(() => {
    Math.random = () => 0;
  });
  await level(1 / 9); // saturates: halfway to 1
  assert.equal(await lvl(), '0.500');
  const half = await bars(); // 3 + 0.5 x 15 x (0.4 + 0.6 w) x 0.7, one decimal
  assert.equal(half[5], 8.3);
  assert.equal(half[4], 7.6);
  assert.equal(half[0], 5.1);
  await level(0.8);
  assert.equal(await lvl(), '0.750');
  await level(null); // counts as 0: m halves
  assert.equal(await lvl(), '0.375');
  await level(0);
  assert.equal(await lvl(), '0.188');

  // Full level with the random draw at both ends of its range.
  for (const [r, middle, end] of [
    [0, 13.5, 7.2],
    [0.99999999, 22.5, 10.8],
  ]) {
    await page.evaluate((v) => {
      Math.random = () => v;
    }, r);
    for (let i = 0; i < 80; i += 1) await level(1);
    const h = await bars();
    assert.equal(h[5], middle);
    assert.equal(h[0], end);
    assert.equal(h[10], end);
    assert.equal(h[4], h[6], 'the wave is symmetric around the middle bar');
    assert.ok(h[4] < h[5] && h[1] < h[4]);
  }
  assert.equal(await lvl(), '1.000');

  // States other than listening and locked reset the glow.
  await hud(fake, 'thinking');
  assert.equal(await lvl(), '0');
  await hud(fake, 'locked', '20');
  assert.equal(await lvl(), '0', 'locked leaves it for the next level event');
  await context.close();
});

test('untrusted texts stay inert', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  const attack = '<img src=x onerror="window.__pwned=1">';
  await hud(fake, 'listening');
  await fake.emit('live-text', attack);
  await hud(fake, 'error', attack);
  const out = await page.evaluate(() => ({
    imgs: document.querySelectorAll('img').length,
    pwned: window.__pwned ?? 0,
    text: document.getElementById('pill-text').textContent,
  }));
  assert.deepEqual(out, { imgs: 0, pwned: 0, text: attack });
  await hud(fake, 'listening');
  await fake.emit('live-text', attack);
  assert.equal((await snapshot(page)).bubble_text, attack);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  await context.close();
});

// The ring's angle as the drawing tick last wrote it (degrees), or null.
const turn = (page) =>
  page.evaluate(() => {
    const v = document.querySelector('#pill .ring').style.getPropertyValue('--turn');
    return v === '' ? null : parseFloat(v);
  });

// Every frame the page draws, counted from the tick's writes to the pill.
const count_frames = (page) =>
  page.evaluate(() => {
    window.__frames = 0;
    let last = null;
    new MutationObserver(() => {
      const v = document.querySelector('#pill .ring').style.getPropertyValue('--turn');
      if (v !== last) window.__frames += 1;
      last = v;
    }).observe(document.querySelector('#pill .ring'), { attributes: true, attributeFilter: ['style'] });
  });

test('a hidden pill runs no animation and no tick, whichever way it was hidden', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  const running = () =>
    page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.playState === 'running')
        .map((a) => a.animationName ?? `transition:${a.transitionProperty}`),
    );
  const dot_hops = () =>
    page.evaluate(() => Array.from(document.querySelectorAll('#dots i'), (i) => i.style.transform));
  // Transitions end by themselves; give them real time (the clock is held).
  const settled = async () => {
    await page.waitForTimeout(600);
    await transitions_over(page);
  };
  assert.deepEqual(await running(), [], 'at load');
  assert.equal(await turn(page), null, 'nothing drawn at load');

  const endings = [
    { name: 'hidden', end: () => hud(fake, 'hidden') },
    { name: 'done', end: async () => (await hud(fake, 'done'), page.clock.runFor(700)) },
    { name: 'error', end: async () => (await hud(fake, 'error', 'x'), page.clock.runFor(4500)) },
  ];
  for (const { name, end } of endings) {
    await hud(fake, 'listening');
    await settled();
    const a = await turn(page);
    await page.clock.runFor(400);
    assert.notEqual(await turn(page), a, `the shown pill turns its ring (${name})`);
    await hud(fake, 'thinking');
    const hops = await dot_hops();
    await page.clock.runFor(200);
    assert.notDeepEqual(await dot_hops(), hops, `thinking hops its dots (${name})`);
    await end();
    await settled();
    assert.deepEqual(await running(), [], `after ${name}`);
    const stopped = await turn(page);
    await page.clock.runFor(2000);
    assert.equal(await turn(page), stopped, `the tick stopped after ${name}`);
  }
  await context.close();
});

test('the ring turns once in 3.2 s, in 1.1 s while thinking, in one tick of 12 frames a second', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  await count_frames(page);
  await hud(fake, 'listening');
  const start = await turn(page);
  await page.evaluate(() => {
    window.__frames = 0;
  });
  await page.clock.runFor(1600);
  const half = (await turn(page)) - start;
  assert.ok(Math.abs(half - 180) <= 12, `half a turn in 1.6 s, got ${half}`);
  const frames = await page.evaluate(() => window.__frames);
  assert.ok(frames >= 18 && frames <= 21, `${frames} frames in 1.6 s`);

  // Level events (20 a second) only feed the tick's frames.
  await page.evaluate(() => {
    window.__frames = 0;
  });
  for (let i = 0; i < 20; i += 1) {
    await fake.emit('level', 0.05 * (i % 3));
    await page.clock.runFor(50);
  }
  const with_levels = await page.evaluate(() => window.__frames);
  assert.ok(with_levels <= 13, `${with_levels} frames for 20 level events in 1 s`);
  const heights = await page.evaluate(() => Array.from(document.querySelectorAll('#wave i'), (i) => i.style.height));
  assert.ok(new Set(heights).size > 1, 'the wave is drawn with the level');

  await hud(fake, 'thinking');
  const t0 = await turn(page);
  await page.clock.runFor(550);
  const d = ((await turn(page)) - t0 + 360) % 360;
  assert.ok(Math.abs(d - 180) <= 20, `half a turn in 0.55 s while thinking, got ${d}`);
  await context.close();
});

test('while a state holds, nothing runs a CSS animation, and no filter or shadow is animated', async () => {
  // The clock is held so that no auto-hide ends a state early; CSS
  // animations and transitions run on real time all the same.
  const { page, fake, context } = await open_overlay(env.browser, env.server.url, { clock: true });
  // What the style sheets animate.
  const sheet_keyframes = await page.evaluate(() => {
    const out = [];
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (rule.type === CSSRule.KEYFRAMES_RULE) {
          for (const k of rule.cssRules) out.push(...Array.from(k.style));
        }
      }
    }
    return out;
  });
  for (const property of sheet_keyframes) {
    assert.ok(!/filter|shadow/.test(property), `a keyframe animates ${property}`);
  }
  const animated = () =>
    page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.playState === 'running')
        .map((a) => a.animationName ?? a.transitionProperty),
    );
  for (const [state, message] of [
    ['listening', ''],
    ['locked', '20'],
    ['thinking', ''],
    ['done', ''],
    ['error', 'x'],
  ]) {
    await hud(fake, state, message);
    await page.waitForTimeout(600); // the entrance ends
    await transitions_over(page);
    const seen = new Set();
    for (let i = 0; i < 12; i += 1) {
      await fake.emit('level', i % 2 ? 0.1 : 0.02);
      for (const name of await animated()) seen.add(name);
      await page.waitForTimeout(34);
    }
    assert.deepEqual([...seen], [], `${state}: running ${[...seen]}`);
  }
  // The level moves the glows through opacity only: their shadows stay put.
  await hud(fake, 'listening');
  const glows = () =>
    page.evaluate(() => ({
      pill: getComputedStyle(document.getElementById('pill')).boxShadow,
      orb: getComputedStyle(document.getElementById('orb')).boxShadow,
      glow: getComputedStyle(document.querySelector('#pill .glow')).boxShadow,
      glow_opacity: getComputedStyle(document.querySelector('#pill .glow')).opacity,
      orb_glow: getComputedStyle(document.getElementById('orb'), '::before').opacity,
    }));
  for (let i = 0; i < 12; i += 1) await fake.emit('level', 0);
  await page.clock.runFor(90);
  const silent = await glows();
  for (let i = 0; i < 10; i += 1) await fake.emit('level', 1);
  await page.clock.runFor(300); // a glow change held back lands within 250 ms
  const loud = await glows();
  assert.equal(loud.pill, silent.pill);
  assert.equal(loud.orb, silent.orb);
  assert.equal(loud.glow, silent.glow);
  assert.deepEqual([silent.glow_opacity, loud.glow_opacity], ['0', '1'], 'the level shows in the glow layer');
  assert.equal(silent.orb_glow, '0');
  assert.ok(Number(loud.orb_glow) > 0.99, "and in the orb's");

  // The glow layer, the largest thing drawn, changes at most every 250 ms
  // however fast the level moves (here between two eighths every event).
  await page.evaluate(() => {
    window.__glow_changes = 0;
    const glow = document.querySelector('#pill .glow');
    let last = glow.style.opacity;
    new MutationObserver(() => {
      if (glow.style.opacity !== last) window.__glow_changes += 1;
      last = glow.style.opacity;
    }).observe(glow, { attributes: true, attributeFilter: ['style'] });
  });
  for (let i = 0; i < 20; i += 1) {
    await fake.emit('level', i % 2 ? 0 : 1);
    await page.clock.runFor(50);
  }
  const changes = await page.evaluate(() => window.__glow_changes);
  assert.ok(changes >= 2 && changes <= 5, `${changes} glow changes in 1 s`);
  await context.close();
});

test('a window hidden in the middle of a fade leaves no fade pending', async () => {
  const { page, fake, context } = await open_overlay(env.browser, env.server.url);
  await hud(fake, 'listening');
  await page.waitForTimeout(600);
  await hud(fake, 'hidden');
  const pending = await page.evaluate(() => {
    const before = document.getAnimations().filter((a) => a.playState === 'running').length;
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    const after = document.getAnimations().filter((a) => a.playState === 'running').length;
    return { before, after };
  });
  assert.ok(pending.before > 0, 'the fade runs when the window goes');
  assert.equal(pending.after, 0);
  await context.close();
});
