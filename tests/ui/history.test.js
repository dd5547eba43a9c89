import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  use_pages,
  open_main,
  base_handlers,
  settings,
  wait_calls,
  toast,
} from './harness.js';

const env = use_pages();

// The page clock reads 2025-03-04 10:00 local time (a Tuesday).
const at = (local) => new Date(local).getTime();

function rec(when, patch = {}) {
  return {
    at: typeof when === 'number' ? when : at(when),
    words: 5,
    audio_secs: 2,
    latency_ms: 300,
    app: 'Notes',
    provider: 'local',
    polished: false,
    dictionary_fixes: 0,
    text: 'hello there',
    ...patch,
  };
}

// n records one minute apart, oldest first, all before the clock's "now".
function many(n, start = '2025-03-04T08:00:00') {
  return Array.from({ length: n }, (_, i) => rec(at(start) + i * 60_000, { text: `note ${i + 1}` }));
}

async function open(history, over = {}) {
  const handlers = base_handlers({ get_history: { value: history }, ...over });
  const opened = await open_main(env.browser, env.server.url, { handlers, clock: true });
  await opened.page.locator('#app').waitFor();
  return opened;
}

// The drawn history: group labels with their entries, the pager and the states.
function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const groups = Array.from(document.querySelectorAll('#history-groups .day-group'), (g) => ({
      label: g.querySelector('.day-label').textContent,
      entries: Array.from(g.querySelectorAll('.entry'), (e) => ({
        time: e.querySelector('.entry-time').textContent,
        text: e.querySelector('.entry-text').textContent,
        meta: e.querySelector('.entry-meta').textContent,
        copy: !!e.querySelector('[data-copy]'),
      })),
    }));
    const pager = $('history-pager');
    return {
      groups,
      texts: groups.flatMap((g) => g.entries.map((e) => e.text)),
      no_match: document.querySelector('#history-groups .no-match')?.textContent ?? null,
      empty: !$('history-empty').hidden,
      bar: !$('history-bar').hidden,
      pager: pager.hidden
        ? null
        : {
            range: pager.querySelector('.pager-range').textContent,
            buttons: Array.from(pager.querySelectorAll('.pager-buttons > *'), (b) => b.textContent.trim()),
            current: pager.querySelector('[aria-current="page"]')?.textContent ?? null,
            prev_disabled: pager.querySelector('[aria-label="Previous page"]').disabled,
            next_disabled: pager.querySelector('[aria-label="Next page"]').disabled,
          },
      totals: [$('home-words').textContent, $('home-wpm').textContent, $('home-streak').textContent],
    };
  });
}

async function centre(page, selector) {
  const r = await page.locator(selector).evaluate((el) => el.getBoundingClientRect().toJSON());
  return [r.x + r.width / 2, r.y + r.height / 2];
}

async function confirm_text(page) {
  await page.locator('#confirm-modal').waitFor();
  return page.evaluate(() => ({
    title: document.getElementById('confirm-title').textContent,
    message: document.getElementById('confirm-message').textContent,
    ok: document.getElementById('confirm-ok').textContent,
  }));
}

test('an empty history shows the empty state and hides the search and "Clear all"', async () => {
  const { page, context } = await open([]);
  const v = await view(page);
  assert.equal(v.empty, true);
  assert.equal(v.bar, false);
  assert.equal(v.pager, null);
  assert.deepEqual(v.groups, []);
  assert.deepEqual(v.totals, ['0', '0', '0']);
  const texts = await page.evaluate(() => ({
    greeting: document.querySelector('#page-home .greeting').textContent,
    empty: document.getElementById('history-empty').textContent.replace(/\s+/g, ' ').trim(),
    hero: document.querySelector('.hero-card').textContent.replace(/\s+/g, ' ').trim(),
    totals: document.querySelector('.totals-card').textContent.replace(/\s+/g, ' ').trim(),
    search: document.getElementById('history-search').placeholder,
    clear: document.getElementById('history-clear').textContent,
    pager: document.getElementById('history-pager').getAttribute('aria-label'),
  }));
  assert.deepEqual(texts, {
    greeting: 'Hey there, hold Right Ctrl and start talking',
    empty:
      'No dictations yet Hold Right Ctrl in any app and start talking. Everything you dictate shows up here.',
    hero: 'Try it in another app Works anywhere you type: chat, email, notes, your code editor. Try it here',
    totals:
      '0 total words 0 wpm 0 day streak Hands-free Double-tap Right Ctrl to dictate without holding the key.',
    search: 'Search your dictations',
    clear: 'Clear all',
    pager: 'History pages',
  });
  await context.close();
});

test('records are listed newest first, grouped by local day, with time and meta line', async () => {
  const history = [
    rec('2025-03-02T15:07:00', { text: '', app: 'Mail', words: 10, latency_ms: 250 }),
    rec('2025-03-03T23:59:00', { text: 'late\nlast night', app: '', words: 3, latency_ms: 300 }),
    rec('2025-03-04T00:01:00', { text: 'first of today', app: 'Slack', words: 3, latency_ms: 412, polished: true }),
  ];
  const { page, context } = await open(history, {
    get_settings: { value: settings({ user_name: 'Maya', hotkey: 'right_option' }) },
  });
  const v = await view(page);
  assert.deepEqual(v.groups, [
    {
      label: 'Today',
      entries: [{ time: '12:01am', text: 'first of today', meta: 'Slack · 3 words · 412 ms · polished', copy: true }],
    },
    { label: 'Yesterday', entries: [{ time: '11:59pm', text: 'late\nlast night', meta: '3 words · 300 ms', copy: true }] },
    {
      label: 'Sunday, Mar 2',
      entries: [{ time: '3:07pm', text: 'Transcript not saved', meta: 'Mail · 10 words · 250 ms', copy: false }],
    },
  ]);
  assert.equal(v.pager, null, 'one page has no pager');
  assert.equal(v.empty, false);
  assert.equal(v.bar, true);
  assert.equal(
    await page.locator('#page-home .greeting').textContent(),
    'Hey Maya, hold Right Alt and start talking',
  );
  const buttons = await page.evaluate(() => {
    const entry = document.querySelector('.entry');
    const copy = entry.querySelector('[data-copy]');
    const del = entry.querySelector('[data-delete]');
    // Both drawn the same way: a 16 px picture, no character from a font.
    const icon = (b) => {
      const r = b.querySelector('svg')?.getBoundingClientRect();
      return { text: b.textContent, size: r ? [Math.round(r.width), Math.round(r.height)] : null };
    };
    return {
      copy: [copy.title, copy.getAttribute('aria-label'), icon(copy)],
      del: [del.title, del.getAttribute('aria-label'), icon(del)],
    };
  });
  assert.deepEqual(buttons, {
    copy: ['Copy', 'Copy', { text: '', size: [16, 16] }],
    del: ['Delete', 'Delete this dictation', { text: '', size: [16, 16] }],
  });
  await context.close();
});

test('paging by 20: 41 records make three pages, and one day gets a group on each page', async () => {
  const { page, context } = await open(many(41));
  let v = await view(page);
  assert.deepEqual(v.pager, {
    range: '1–20 of 41',
    buttons: ['‹ Prev', '1', '2', '3', 'Next ›'],
    current: '1',
    prev_disabled: true,
    next_disabled: false,
  });
  assert.deepEqual(
    v.groups.map((g) => [g.label, g.entries.length]),
    [['Today', 20]],
  );
  assert.equal(v.texts[0], 'note 41');

  await page.getByRole('button', { name: 'Next page' }).click();
  v = await view(page);
  assert.equal(v.pager.range, '21–40 of 41');
  assert.equal(v.pager.current, '2');
  assert.deepEqual(
    v.groups.map((g) => [g.label, g.entries.length]),
    [['Today', 20]],
  );

  await page.locator('#history-pager [data-page-to="2"]:not([aria-label])').click();
  v = await view(page);
  assert.equal(v.pager.range, '41–41 of 41');
  assert.equal(v.pager.next_disabled, true);
  assert.equal(v.pager.prev_disabled, false);
  assert.deepEqual(v.texts, ['note 1']);
  await context.close();
});

test('the pager shows the first, last and neighbouring pages with gaps, and thousands separators', async () => {
  const { page, fake, context } = await open(many(200));
  for (let i = 0; i < 5; i += 1) await page.getByRole('button', { name: 'Next page' }).click();
  let v = await view(page);
  assert.deepEqual(v.pager.buttons, ['‹ Prev', '1', '…', '5', '6', '7', '…', '10', 'Next ›']);
  assert.equal(v.pager.current, '6');
  assert.equal(v.pager.range, '101–120 of 200');

  await fake.set('get_history', { value: many(1234, '2025-03-03T00:00:00') });
  await fake.emit('history-changed');
  await page.waitForFunction(() => document.querySelector('.pager-range')?.textContent.endsWith('1,234'));
  await page.locator('#history-pager [data-page-to="61"]:not([aria-label])').click();
  v = await view(page);
  assert.equal(v.pager.range, '1,221–1,234 of 1,234');
  assert.deepEqual(v.pager.buttons, ['‹ Prev', '1', '…', '61', '62', 'Next ›']);
  await context.close();
});

test('search matches text and app name without regard to case, and resets to the first page', async () => {
  const history = [
    ...many(30),
    rec('2025-03-04T09:00:00', { text: 'Quarterly REPORT draft', app: 'Docs' }),
    rec('2025-03-04T09:01:00', { text: 'lunch?', app: 'Slack' }),
  ];
  const { page, context } = await open(history);
  await page.getByRole('button', { name: 'Next page' }).click();
  const search = page.getByPlaceholder('Search your dictations');

  await search.fill('report');
  let v = await view(page);
  assert.deepEqual(v.texts, ['Quarterly REPORT draft']);
  assert.equal(v.pager, null);

  await search.fill('SLACK');
  assert.deepEqual((await view(page)).texts, ['lunch?']);

  await search.fill('note 1');
  v = await view(page);
  assert.equal(v.texts.length, 11); // note 1, note 10 .. note 19
  assert.equal(v.texts[0], 'note 19');

  await search.fill('  ZZZ  ');
  v = await view(page);
  assert.equal(v.no_match, 'Nothing matches “zzz”.');
  assert.equal(v.empty, false, 'a search never shows the empty state');
  assert.equal(v.bar, true, 'the search stays');
  await context.close();
});

test('delete asks first, deletes by time stamp, reloads and moves back from a page that emptied', async () => {
  const history = many(21);
  const long = 'x'.repeat(200);
  history[0].text = long;
  const { page, fake, context } = await open(history, { delete_dictation: { value: null } });
  await page.getByRole('button', { name: 'Next page' }).click();
  assert.equal((await view(page)).pager.range, '21–21 of 21');

  await page.locator('.entry').hover();
  await page.getByRole('button', { name: 'Delete this dictation' }).click();
  assert.deepEqual(await confirm_text(page), {
    title: 'Delete this dictation?',
    message: `“${'x'.repeat(80)}…” will be removed from your history and Insights.`,
    ok: 'Delete',
  });
  await page.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await fake.calls('delete_dictation'), []);

  await fake.set('get_history', { value: history.slice(1) });
  await page.locator('.entry').hover();
  await page.getByRole('button', { name: 'Delete this dictation' }).click();
  await page.locator('#confirm-ok').click();
  await wait_calls(page, 'get_history', 2);
  assert.deepEqual((await fake.calls('delete_dictation')).map((c) => c.args), [{ at: history[0].at }]);
  assert.deepEqual(await toast(page), { text: 'Deleted', error: false });
  await page.waitForFunction(() => document.getElementById('history-pager').hidden);
  const v = await view(page);
  assert.equal(v.texts.length, 20, 'clamped back to the one remaining page');
  assert.equal(v.texts[19], 'note 2');
  await context.close();
});

test('a failed delete shows the native text and still reloads; a record without text has a plain message', async () => {
  const history = [rec('2025-03-04T09:00:00', { text: '' })];
  const { page, fake, context } = await open(history, {
    delete_dictation: { error: 'Could not write history.json: Permission denied' },
  });
  await page.locator('.entry').hover();
  await page.getByRole('button', { name: 'Delete this dictation' }).click();
  assert.equal(
    (await confirm_text(page)).message,
    'This dictation will be removed from your history and Insights.',
  );
  await page.locator('#confirm-ok').click();
  await wait_calls(page, 'get_history', 2);
  assert.deepEqual(await toast(page), { text: 'Could not write history.json: Permission denied', error: true });
  assert.equal((await view(page)).groups.length, 1);
  await context.close();
});

test('"Clear all" and the privacy tab\'s "Clear history" both confirm, clear and reload', async () => {
  const { page, fake, context } = await open(many(3), { clear_history: { value: null } });
  await page.getByRole('button', { name: 'Clear all' }).click();
  assert.deepEqual(await confirm_text(page), {
    title: 'Delete all dictation history?',
    message: "Your dictations and Insights will start over. This can't be undone.",
    ok: 'Delete history',
  });
  await page.keyboard.press('Escape');
  assert.deepEqual(await fake.calls('clear_history'), []);

  await fake.set('get_history', { value: [] });
  await page.getByRole('button', { name: 'Clear all' }).click();
  await page.locator('#confirm-ok').click();
  await wait_calls(page, 'get_history', 2);
  assert.equal((await fake.calls('clear_history')).length, 1);
  assert.deepEqual(await toast(page), { text: 'History cleared', error: false });
  await page.locator('#history-empty').waitFor();

  await fake.set('get_history', { value: many(2) });
  await fake.set('clear_history', { error: 'Could not remove history.json' });
  await fake.emit('history-changed');
  await page.locator('#history-bar').waitFor();
  await page.locator('.sidebar [data-page="settings"]').click();
  await page.locator('[data-settings-tab="privacy"]').click();
  await page.getByRole('button', { name: 'Clear history' }).click();
  assert.equal((await confirm_text(page)).title, 'Delete all dictation history?');
  await page.locator('#confirm-ok').click();
  await wait_calls(page, 'get_history', 4);
  assert.deepEqual(await toast(page), { text: 'Could not remove history.json', error: true });
  await context.close();
});

test('after paging, the search field and "Clear all" at the top of the panel take the clicks', async () => {
  const { page, context } = await open(many(45));
  await page.locator('#history-pager [data-page-to="1"]:not([aria-label])').click();
  assert.equal((await view(page)).pager.current, '2');
  // Where paging leaves the search field: wait for the end of its smooth scroll
  // (unchanged over five polls), which on a loaded machine takes a while. The
  // page's clock is paused, so the polling runs here.
  for (let last = -1, still = 0; still < 5; ) {
    await new Promise((done) => setTimeout(done, 50));
    const top = await page.evaluate(() => document.getElementById('content').scrollTop);
    still = top === last && top > 0 ? still + 1 : 0;
    last = top;
  }
  const hits = await page.evaluate(() => {
    const content = document.getElementById('content');
    return {
      scrolled: content.scrollTop > 0,
      hits: ['history-search', 'history-clear'].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.id ?? null;
      }),
    };
  });
  assert.deepEqual(hits, { scrolled: true, hits: ['history-search', 'history-clear'] });
  await page.mouse.click(...(await centre(page, '#history-search')));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'history-search');
  await page.mouse.click(...(await centre(page, '#history-clear')));
  assert.equal((await confirm_text(page)).title, 'Delete all dictation history?');
  await context.close();
});

test('the copy and delete buttons of an entry are reached with Tab and shown while focused', async () => {
  const history = [rec('2025-03-04T08:00:00', { text: 'older' }), rec('2025-03-04T09:00:00', { text: 'newer' })];
  const { page, fake, context } = await open(history, { delete_dictation: { value: null } });
  await page.locator('#history-clear').focus();
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      const actions = el.closest('.entry-actions');
      return {
        label: el.getAttribute('aria-label'),
        text: el.closest('.entry')?.querySelector('.entry-text').textContent ?? null,
        opacity: actions ? getComputedStyle(actions).opacity : null,
      };
    });
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { label: 'Copy', text: 'newer', opacity: '1' });
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { label: 'Delete this dictation', text: 'newer', opacity: '1' });
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { label: 'Copy', text: 'older', opacity: '1' });
  // Without pointer or focus the actions are not shown.
  assert.equal(
    await page.evaluate(() => getComputedStyle(document.querySelector('.entry .entry-actions')).opacity),
    '0',
  );
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  assert.equal((await confirm_text(page)).message, '“newer” will be removed from your history and Insights.');
  await page.locator('#confirm-ok').click();
  await wait_calls(page, 'delete_dictation');
  assert.deepEqual((await fake.calls('delete_dictation'))[0].args, { at: history[1].at });
  await context.close();
});

test('copy writes the text to the clipboard and says "Copied"', async () => {
  const { page, context } = await open([rec('2025-03-04T09:00:00', { text: 'copy me, please' })]);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.url });
  await page.locator('.entry').hover();
  await page.getByRole('button', { name: 'Copy' }).click();
  await page.waitForFunction(() => !document.getElementById('toast').hidden);
  assert.deepEqual(await toast(page), { text: 'Copied', error: false });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'copy me, please');
  await context.close();
});

test('history-changed reloads the history and the totals', async () => {
  const { page, fake, context } = await open([]);
  assert.equal((await view(page)).empty, true);
  await fake.set('get_history', {
    value: [rec('2025-03-04T09:30:00', { text: 'just dictated', words: 60, audio_secs: 20 })],
  });
  await fake.emit('history-changed');
  await page.waitForFunction(() => document.querySelector('.entry-text')?.textContent === 'just dictated');
  const v = await view(page);
  assert.deepEqual(v.totals, ['60', '180', '1']);
  assert.equal(v.empty, false);
  await context.close();
});

test('totals: words, words per minute and the day streak', async () => {
  const { page, fake, context } = await open([]);
  const day = (d, patch) => rec(`2025-03-0${d}T12:00:00`, patch);
  const cases = [
    { name: 'no speaking time gives 0 wpm', history: [day(4, { words: 50, audio_secs: 0 })], totals: ['50', '0', '1'] },
    { name: 'wpm is rounded', history: [day(4, { words: 100, audio_secs: 45 })], totals: ['100', '133', '1'] },
    {
      name: 'the last three days but not yet today',
      history: [day(1), day(2), day(3)],
      totals: ['15', '150', '3'],
    },
    { name: 'a missing day ends the streak', history: [day(1), day(3), day(4)], totals: ['15', '150', '2'] },
    { name: 'nothing today or yesterday', history: [day(1), day(2)], totals: ['10', '150', '0'] },
    {
      name: 'words above 10,000 are shortened',
      history: [day(4, { words: 12_345, audio_secs: 6000 })],
      totals: ['12.3K', '123', '1'],
    },
  ];
  for (const [i, c] of cases.entries()) {
    await fake.set('get_history', { value: c.history });
    await fake.emit('history-changed');
    await wait_calls(page, 'get_history', i + 2);
    assert.deepEqual((await view(page)).totals, c.totals, c.name);
  }
  await context.close();
});

test('total words below 10,000 carry the thousands separator of the page\'s locale', async () => {
  for (const [locale, want] of [
    ['en-US', '9,999'],
    ['de-DE', '9.999'],
  ]) {
    const handlers = base_handlers({ get_history: { value: [rec('2025-03-04T09:00:00', { words: 9999 })] } });
    const { page, context } = await open_main(env.browser, env.server.url, { handlers, clock: true, locale });
    await page.locator('#app').waitFor();
    assert.equal((await view(page)).totals[0], want, locale);
    await context.close();
  }
});

test('"Try it here" and the status card\'s "Try it" open the scratch box with the focus in it', async () => {
  const { page, context } = await open([]);
  assert.equal(await page.locator('#scratch').isHidden(), true);
  await page.getByRole('button', { name: 'Try it here' }).click();
  const box = page.getByPlaceholder('Click here, hold the key and speak. Your words appear in this box.');
  await box.waitFor();
  assert.equal(await box.evaluate((el) => el === document.activeElement), true);
  assert.equal(await box.getAttribute('rows'), '3');

  await page.locator('.sidebar [data-page="dictionary"]').click();
  await page.locator('#status-button').click();
  assert.equal(await page.locator('#page-home').isVisible(), true);
  assert.equal(await box.evaluate((el) => el === document.activeElement), true);
  await context.close();
});

test('transcripts, app names and the search text are rendered inert', async () => {
  const attack = '<img src=x onerror="window.__pwned=1">';
  const history = [rec('2025-03-04T09:00:00', { text: attack, app: attack })];
  const { page, context } = await open(history);
  const v = await view(page);
  assert.equal(v.texts[0], attack);
  assert.equal(v.groups[0].entries[0].meta, `${attack} · 5 words · 300 ms`);
  await page.locator('.entry').hover();
  await page.getByRole('button', { name: 'Delete this dictation' }).click();
  assert.equal((await confirm_text(page)).message, `“${attack}” will be removed from your history and Insights.`);
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByPlaceholder('Search your dictations').fill('<b>x</b> <img src=y onerror="window.__pwned=2">');
  assert.equal((await view(page)).no_match, 'Nothing matches “<b>x</b> <img src=y onerror="window.__pwned=2">”.');
  const out = await page.evaluate(() => ({
    imgs: document.querySelectorAll('#page-home img, #confirm-modal img').length,
    bold: document.querySelectorAll('#history-groups b').length,
    pwned: window.__pwned ?? 0,
  }));
  assert.deepEqual(out, { imgs: 0, bold: 0, pwned: 0 });
  await context.close();
});
