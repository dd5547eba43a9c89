import { test } from 'node:test';
import assert from 'node:assert/strict';
import { use_pages, open_main, base_handlers, wait_calls } from './harness.js';

const env = use_pages();

// The page clock reads Tuesday 2025-03-04 10:00 local time.
function rec(local, words, audio_secs, app = 'Notes', dictionary_fixes) {
  const r = {
    at: new Date(local).getTime(),
    words,
    audio_secs,
    latency_ms: 300,
    app,
    provider: 'local',
    polished: false,
    text: 'x',
  };
  if (dictionary_fixes !== undefined) r.dictionary_fixes = dictionary_fixes;
  return r;
}

async function open_insights(history) {
  const opened = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({ get_history: { value: history } }),
    clock: true,
  });
  await opened.page.locator('#app').waitFor();
  await opened.page.locator('.sidebar [data-page="insights"]').click();
  return opened;
}

// Swaps the history through the live refresh and waits for it.
async function load(page, fake, history) {
  const before = (await fake.calls('get_history')).length;
  await fake.set('get_history', { value: history });
  await fake.emit('history-changed');
  await wait_calls(page, 'get_history', before + 1);
}

function figures(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const value = document.querySelector('#ins-gauge .gauge-value');
    return {
      wpm: $('ins-wpm').textContent,
      ratio: document.querySelector('#ins-gauge .gauge-ratio').textContent,
      gauge_label: document.querySelector('#ins-gauge svg').getAttribute('aria-label'),
      arc: value ? value.getAttribute('d') : null,
      arc_tip: value ? value.querySelector('title').textContent : null,
      fixes: $('ins-fixes').textContent,
      fix_line: $('ins-fix-line').textContent,
      words: $('ins-words').textContent,
      today: $('ins-today').textContent,
      saved: $('ins-saved').textContent,
      app_count: $('ins-app-count').textContent,
      apps: Array.from(document.querySelectorAll('#ins-apps .app-row'), (r) => [
        r.querySelector('.app-name').textContent,
        r.querySelector('.app-fill').style.width,
        r.querySelector('.app-share').textContent,
        r.title,
      ]),
      streak: $('ins-streak').textContent,
      longest: $('ins-longest').textContent,
    };
  });
}

test('an empty history shows only the empty state', async () => {
  const { page, context } = await open_insights([]);
  const out = await page.evaluate(() => ({
    title: document.querySelector('#page-insights .page-title').textContent,
    empty: document.getElementById('insights-empty').checkVisibility()
      ? document.getElementById('insights-empty').textContent.replace(/\s+/g, ' ').trim()
      : null,
    body: document.getElementById('insights-body').checkVisibility(),
  }));
  assert.deepEqual(out, {
    title: 'Insights',
    empty: 'No insights yet Start dictating with the hotkey and your insights will appear here.',
    body: false,
  });
  await context.close();
});

test('the figures of a fixed history', async () => {
  const history = [
    rec('2024-09-01T12:00:00', 1000, 300, 'Docs', 3), // older than the heatmap's 20 weeks
    rec('2025-03-01T12:00:00', 20, 10, ''),
    rec('2025-03-03T12:00:00', 100, 40, 'Slack', 0),
    rec('2025-03-04T08:00:00', 40, 10, 'Mail', 1),
    rec('2025-03-04T09:00:00', 60, 20, 'Slack', 2),
  ];
  const { page, context } = await open_insights(history);
  // 1,220 words in 380 s: 192.6 wpm; 4.8x typing; the gauge 96.5 % full.
  const a = Math.PI * (1 - 193 / 40 / 5);
  assert.deepEqual(await figures(page), {
    wpm: '193',
    ratio: '4.8×',
    gauge_label: '4.8 times typing speed',
    arc: `M 20 86 A 70 70 0 0 1 ${(90 + 70 * Math.cos(a)).toFixed(1)} ${(86 - 70 * Math.sin(a)).toFixed(1)}`,
    arc_tip: '193 wpm, 4.8× typing at 40 wpm',
    fixes: '6',
    fix_line: '6 dictionary fixes',
    words: '1,220',
    today: '100 words',
    saved: '24m', // 1,220 / 40 - 380 / 60 = 24.17 minutes
    app_count: 'Apps used | 4',
    apps: [
      ['Docs', '100%', '82%', 'Docs: 1000 words'],
      ['Slack', '16%', '13%', 'Slack: 160 words'],
      ['Mail', '4%', '3%', 'Mail: 40 words'],
      ['Unknown app', '2%', '2%', 'Unknown app: 20 words'],
    ],
    streak: '2 day streak',
    longest: 'Longest streak | 2 days',
  });
  const labels = await page.evaluate(() => ({
    cards: Array.from(document.querySelectorAll('#insights-body .ins-card > .ins-label'), (l) => l.textContent),
    rows: Array.from(document.querySelectorAll('.ins-kv span'), (l) => l.textContent),
    heading: document.querySelector('#ins-apps').parentElement.querySelector('.card-title').textContent,
    caption: document.querySelector('#ins-gauge .gauge-caption').textContent,
  }));
  assert.deepEqual(labels, {
    cards: ['Words per minute', 'Fixes made for you', 'Total words dictated'],
    rows: ['Today', 'Time saved'],
    heading: 'Where you dictate',
    caption: 'vs typing',
  });
  await context.close();
});

test('the gauge, time saved, fixes and streak wording in edge cases', async () => {
  const { page, fake, context } = await open_insights([]);
  const cases = [
    {
      name: '60 words in 20 s: 180 wpm, 90 % of the arc, 4.5x, 1m saved',
      history: [rec('2025-03-04T09:00:00', 60, 20, 'Slack', 1)],
      expect: {
        wpm: '180',
        ratio: '4.5×',
        arc: 'M 20 86 A 70 70 0 0 1 156.6 64.4',
        saved: '1m',
        fix_line: '1 dictionary fix',
        longest: 'Longest streak | 1 day',
        streak: '1 day streak',
      },
    },
    {
      name: '120 wpm fills 60 % and reads 3.0x',
      history: [rec('2025-03-04T09:00:00', 120, 60)],
      expect: { wpm: '120', ratio: '3.0×', arc: 'M 20 86 A 70 70 0 0 1 111.6 19.4' },
    },
    {
      name: '200 wpm or more fills the arc',
      history: [rec('2025-03-04T09:00:00', 500, 60)],
      expect: { wpm: '500', ratio: '12.5×', arc: 'M 20 86 A 70 70 0 0 1 160.0 86.0' },
    },
    {
      name: 'no speaking time: no value arc; speaking longer than typing saves 0s',
      history: [rec('2025-03-04T09:00:00', 0, 0), rec('2025-03-03T09:00:00', 10, 60)],
      expect: { wpm: '10', ratio: '0.3×', saved: '0s', fixes: '0', fix_line: '0 dictionary fixes' },
    },
    {
      name: 'no words at all: 0 wpm draws only the track',
      history: [rec('2025-03-04T09:00:00', 0, 5)],
      expect: { wpm: '0', ratio: '0.0×', arc: null, gauge_label: '0.0 times typing speed' },
    },
    {
      name: 'fixes above 10,000 are shortened, the line keeps the number',
      history: [rec('2025-03-04T09:00:00', 10, 5, 'A', 12_345)],
      expect: { fixes: '12.3K', fix_line: '12345 dictionary fixes' },
    },
  ];
  for (const c of cases) {
    await load(page, fake, c.history);
    const got = await figures(page);
    for (const [key, want] of Object.entries(c.expect)) assert.deepEqual(got[key], want, `${c.name}: ${key}`);
  }
  await context.close();
});

test('apps: an empty name counts as "Unknown app", seven apps show six rows, ties keep their order', async () => {
  const { page, fake, context } = await open_insights([]);
  const apps = ['Mail', 'Slack', '', 'Docs', 'Notes', 'Code', 'Chat'];
  await load(
    page,
    fake,
    apps.map((app, i) => rec(`2025-03-04T0${i}:00:00`, app === 'Chat' ? 70 : 10, 10, app)),
  );
  const f = await figures(page);
  assert.equal(f.app_count, 'Apps used | 7');
  assert.deepEqual(
    f.apps.map((r) => r[0]),
    ['Chat', 'Mail', 'Slack', 'Unknown app', 'Docs', 'Notes'],
  );
  const [name, width, share, title] = f.apps[1];
  assert.deepEqual([name, share, title], ['Mail', '8%', 'Mail: 10 words']);
  assert.ok(Math.abs(parseFloat(width) - (10 / 70) * 100) < 0.01, `bar ${width}`);
  await context.close();
});

test('heatmap: 20 weeks from a Sunday, levels against the busiest day ever, month labels, future cells, tooltip', async () => {
  const history = [
    rec('2024-09-01T12:00:00', 1000, 300), // busiest day, outside the map
    rec('2025-03-01T12:00:00', 250, 60),
    rec('2025-03-03T12:00:00', 251, 60),
    rec('2025-03-04T08:00:00', 600, 60),
    rec('2025-03-04T09:00:00', 400, 60),
  ];
  const { page, context } = await open_insights(history);
  const map = await page.evaluate(() => {
    const cells = Array.from(document.querySelectorAll('#heat-cells .heat-cell'));
    return {
      count: cells.length,
      first: cells[0].dataset.tip,
      levels: cells.map((c) => (c.classList.contains('future') ? 'f' : c.className.match(/lvl-(\d)/)[1])).join(''),
      tips: cells.filter((c) => c.dataset.tip).length,
      months: Array.from(document.querySelectorAll('#heat-months span'), (s) => [s.textContent, s.style.left]),
      days: Array.from(document.querySelectorAll('.heat-days span'), (s) => s.textContent),
      legend: document.querySelector('.heat-legend').textContent.trim(),
      swatches: document.querySelectorAll('.heat-legend i').length,
    };
  });
  assert.equal(map.count, 140);
  assert.equal(map.first, 'Sun, Oct 20 · 0 words');
  // The last column: Sun Mar 2 .. Sat Mar 8, today is Tuesday Mar 4.
  // Mar 1 (250 = a quarter of 1,000) is level 1; Mar 3 (251) level 2; Mar 4 (1,000) level 4.
  assert.equal(map.levels.slice(-8), '1024ffff');
  assert.equal(map.levels.slice(0, -8), '0'.repeat(132), 'every other day is empty');
  assert.equal(map.tips, 136, 'future cells have no tooltip');
  assert.deepEqual(map.months, [
    ['Oct', '0%'],
    ['Dec', '30%'],
    ['Jan', '55%'],
    ['Feb', '75%'],
    ['Mar', '95%'],
  ]);
  assert.deepEqual(map.days, ['Sun', '', 'Tue', '', 'Thu', '', 'Sat']);
  assert.equal(map.legend, 'LessMore');
  assert.equal(map.swatches, 5);

  const cell = page.locator('#heat-cells .heat-cell').nth(134); // Mon Mar 3
  await cell.hover();
  const tip = await page.evaluate(() => {
    const t = document.getElementById('heat-tip');
    const c = document.querySelectorAll('#heat-cells .heat-cell')[134].getBoundingClientRect();
    return {
      shown: !t.hidden,
      text: t.textContent,
      left: Math.abs(parseFloat(t.style.left) - (c.left + c.width / 2)) < 0.01,
      top: Math.abs(parseFloat(t.style.top) - (c.top - 8)) < 0.01,
    };
  });
  assert.deepEqual(tip, { shown: true, text: 'Mon, Mar 3 · 251 words', left: true, top: true });
  await page.locator('#heat-cells .heat-cell').nth(136).hover(); // Wed Mar 5, future
  assert.equal(await page.locator('#heat-tip').isHidden(), true);
  await context.close();
});

test('app names are rendered inert', async () => {
  const attack = '<img src=x onerror="window.__pwned=1">';
  const { page, context } = await open_insights([rec('2025-03-04T09:00:00', 10, 5, attack)]);
  const out = await page.evaluate(() => ({
    name: document.querySelector('.app-name').textContent,
    title: document.querySelector('.app-row').title,
    imgs: document.querySelectorAll('#page-insights img').length,
    pwned: window.__pwned ?? 0,
  }));
  assert.deepEqual(out, { name: attack, title: `${attack}: 10 words`, imgs: 0, pwned: 0 });
  await context.close();
});
