import { test } from 'node:test';
import assert from 'node:assert/strict';
import { use_pages, open_main, base_handlers, settings, toast } from './harness.js';

const env = use_pages();

async function open(patch = {}, over = {}) {
  const handlers = base_handlers({ get_settings: { value: settings(patch) }, ...over });
  const opened = await open_main(env.browser, env.server.url, { handlers, clock: true });
  await opened.page.locator('#app').waitFor();
  return opened;
}

// Every save carries the whole record: the stored fields plus the change.
async function saves(fake) {
  const calls = await fake.calls('save_settings');
  for (const c of calls) {
    assert.deepEqual(Object.keys(c.args.settings).sort(), Object.keys(settings()).sort(), 'a whole record');
  }
  return calls.map((c) => c.args.settings);
}

const dict_rows = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll('#dict-list .word-row'), (r) => ({
      word: r.querySelector('.word').textContent,
      badge: r.querySelector('.word-badge')?.textContent ?? null,
      hint: r.querySelector('.word-hint')?.textContent ?? null,
    })),
  );

const w = (word, hint = '', category = '') => ({ word, hint, category });

test('dictionary page: texts and empty state', async () => {
  const { page, context } = await open();
  await page.locator('.sidebar [data-page="dictionary"]').click();
  const texts = await page.evaluate(() => ({
    title: document.querySelector('#page-dictionary .page-title').textContent,
    lead: document.querySelector('#page-dictionary .page-lead').textContent,
    word: document.getElementById('dict-word').placeholder,
    hint_field: document.getElementById('dict-hint').placeholder,
    categories: Array.from(document.querySelectorAll('#dict-category option'), (o) => [o.value, o.textContent]),
    add: document.querySelector('#dict-form [type=submit]').textContent,
    hint: document.querySelector('#dict-form .hint').textContent,
    empty: document.getElementById('dict-empty').textContent.replace(/\s+/g, ' ').trim(),
    autocomplete: [
      document.getElementById('dict-word').autocomplete,
      document.getElementById('dict-hint').autocomplete,
    ],
  }));
  assert.equal(texts.word.split(',').length, 3, 'three example words');
  delete texts.word;
  assert.deepEqual(texts, {
    title: 'Dictionary',
    lead: 'Names, jargon and acronyms the speech engine should get right.',
    hint_field: 'Pronunciation hint (optional): how it gets misheard',
    categories: [
      ['', 'Category'],
      ['Name', 'Name'],
      ['Company', 'Company'],
      ['Product', 'Product'],
      ['Jargon', 'Jargon'],
      ['Acronym', 'Acronym'],
      ['Other', 'Other'],
    ],
    add: 'Add',
    hint: 'Separate words with commas to add several at once. A hint is replaced with the word wherever it appears.',
    empty: 'Aa No words yet. Add your first word above to improve accuracy.',
    autocomplete: ['off', 'off'],
  });
  assert.equal(await page.locator('#dict-empty').isVisible(), true);
  await context.close();
});

test('adding words: commas, case, hints for one word only, and the category kept', async () => {
  const { page, fake, context } = await open({ user_name: 'Maya', hotkey: 'right_option' });
  await page.locator('.sidebar [data-page="dictionary"]').click();
  const word = page.locator('#dict-word');
  const hint = page.locator('#dict-hint');

  // The same word twice in different case: both go in.
  await word.fill('Kafka, kafka');
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  let s = await saves(fake);
  assert.equal(s.length, 1);
  assert.deepEqual(s[0].dictionary, [w('Kafka'), w('kafka')]);
  assert.equal(s[0].user_name, 'Maya', 'other fields go back unchanged');
  assert.equal(s[0].hotkey, 'right_option');
  assert.deepEqual(await toast(page), { text: 'Saved', error: false });
  assert.equal(await word.inputValue(), '');

  // The word in capitals is already there: a normal toast, fields kept, no save.
  await word.fill('KAFKA');
  await hint.fill('kafker');
  await word.press('Enter');
  assert.deepEqual(await toast(page), { text: 'Already in your dictionary', error: false });
  assert.equal(await word.inputValue(), 'KAFKA');
  assert.equal(await hint.inputValue(), 'kafker');
  assert.equal((await saves(fake)).length, 1);

  // Two words with a hint: both without the hint; the category stays chosen.
  await page.locator('#dict-category').selectOption('Jargon');
  await word.fill(' alpha ,beta,, ');
  await hint.fill('should be dropped');
  await hint.press('Enter');
  s = await saves(fake);
  assert.deepEqual(s[1].dictionary.slice(2), [w('alpha', '', 'Jargon'), w('beta', '', 'Jargon')]);
  assert.equal(await word.inputValue(), '');
  assert.equal(await hint.inputValue(), '');
  assert.equal(await page.locator('#dict-category').inputValue(), 'Jargon');

  // One word keeps its hint; one of two already stored adds only the other.
  await page.locator('#dict-category').selectOption('Name');
  await word.fill('Anika');
  await hint.fill('a nika');
  await word.press('Enter');
  await word.fill('beta, Sarvam');
  await word.press('Enter');
  s = await saves(fake);
  assert.deepEqual(s[3].dictionary.slice(4), [w('Anika', 'a nika', 'Name'), w('Sarvam', '', 'Name')]);
  assert.deepEqual(await toast(page), { text: 'Saved', error: false });

  // Only commas and spaces: nothing at all.
  await word.fill(' , ,  ');
  await page.evaluate(() => {
    document.getElementById('toast').hidden = true;
  });
  await word.press('Enter');
  assert.equal(await toast(page), null);
  assert.equal((await saves(fake)).length, 4);

  assert.deepEqual(await dict_rows(page), [
    { word: 'Kafka', badge: null, hint: null },
    { word: 'kafka', badge: null, hint: null },
    { word: 'alpha', badge: 'Jargon', hint: null },
    { word: 'beta', badge: 'Jargon', hint: null },
    { word: 'Anika', badge: 'Name', hint: 'heard as “a nika”' },
    { word: 'Sarvam', badge: 'Name', hint: null },
  ]);
  assert.equal(await page.locator('#dict-empty').isHidden(), true);
  await context.close();
});

test('removing a word saves at once with "Saved"; a failed save keeps the change for the next save', async () => {
  const { page, fake, context } = await open(
    { dictionary: [w('one'), w('two', 'too', 'Other'), w('three')] },
    { save_settings: { sequence: [{ error: 'Could not write settings.json' }, { value: null }] } },
  );
  await page.locator('.sidebar [data-page="dictionary"]').click();
  await page.locator('[data-remove-word="1"]').click();
  assert.deepEqual((await saves(fake))[0].dictionary, [w('one'), w('three')]);
  assert.deepEqual(await toast(page), { text: 'Could not write settings.json', error: true });
  assert.deepEqual(
    (await dict_rows(page)).map((r) => r.word),
    ['one', 'three'],
  );
  await page.locator('[data-remove-word="0"]').click();
  assert.deepEqual((await saves(fake))[1].dictionary, [w('three')]);
  assert.deepEqual(await toast(page), { text: 'Saved', error: false });
  await context.close();
});

test('words, hints and categories are shown literally', async () => {
  const attack = '<img src=x onerror="window.__pwned=1">';
  const { page, context } = await open({
    dictionary: [w(attack, 'say "hi" <b>now</b>', attack)],
  });
  await page.locator('.sidebar [data-page="dictionary"]').click();
  assert.deepEqual(await dict_rows(page), [{ word: attack, badge: attack, hint: 'heard as “say "hi" <b>now</b>”' }]);
  const out = await page.evaluate(() => ({
    imgs: document.querySelectorAll('#page-dictionary img').length,
    bold: document.querySelectorAll('#dict-list b').length,
    pwned: window.__pwned ?? 0,
  }));
  assert.deepEqual(out, { imgs: 0, bold: 0, pwned: 0 });
  await context.close();
});

test('snippets page: texts, empty state and rows from the settings', async () => {
  const { page, context } = await open();
  await page.locator('.sidebar [data-page="snippets"]').click();
  const texts = await page.evaluate(() => ({
    title: document.querySelector('#page-snippets .page-title').textContent,
    add: document.getElementById('snippet-add').textContent,
    lead: document.querySelector('#page-snippets .page-lead').textContent,
    empty: document.getElementById('snippet-empty').textContent.replace(/\s+/g, ' ').trim(),
  }));
  assert.deepEqual(texts, {
    title: 'Snippets',
    add: 'Add snippet',
    lead: 'Say a short phrase, get the full text. For example “my email” types your email address.',
    empty: '✂︎ No snippets yet. Add one for anything you type often: addresses, links, sign-offs.',
  });
  assert.equal(await page.locator('#snippet-empty').isVisible(), true);

  await context.close();

  const attack = '<img src=x onerror="window.__pwned=1">';

  const second = await open({ replacements: [{ from: 'my email', to: attack }] });
  await second.page.locator('.sidebar [data-page="snippets"]').click();
  const row = await second.page.evaluate(() => {
    const r = document.querySelector('.snippet-row');
    const [from, to] = r.querySelectorAll('input');
    return {
      from: [from.value, from.placeholder],
      to: [to.value, to.placeholder],
      remove: r.querySelector('button').textContent,
      imgs: document.querySelectorAll('#page-snippets img').length,
      pwned: window.__pwned ?? 0,
    };
  });
  assert.deepEqual(row, {
    from: ['my email', 'When I say…'],
    to: [attack, '…type this'],
    remove: 'Remove',
    imgs: 0,
    pwned: 0,
  });
  assert.equal(await second.page.locator('#snippet-empty').isHidden(), true);
  await second.context.close();
});

test('snippet typing saves the whole record once, 500 ms after the last keystroke, without a toast', async () => {
  const { page, fake, context } = await open({ replacements: [{ from: 'sig', to: 'Cheers' }] });
  await page.locator('.sidebar [data-page="snippets"]').click();

  await page.getByRole('button', { name: 'Add snippet' }).click();
  const from = page.locator('.snippet-row').nth(1).locator('.snippet-from');
  assert.equal(await from.evaluate((el) => el === document.activeElement), true, 'focus in the new row');
  assert.equal((await saves(fake)).length, 0, 'adding a row saves nothing');

  await page.keyboard.type('my email');
  await page.clock.runFor(499);
  assert.equal((await saves(fake)).length, 0);
  await page.clock.runFor(1);
  let s = await saves(fake);
  assert.equal(s.length, 1);
  assert.deepEqual(s[0].replacements, [
    { from: 'sig', to: 'Cheers' },
    { from: 'my email', to: '' },
  ]);
  assert.equal(await toast(page), null, 'quiet');
  assert.equal(await from.evaluate((el) => el === document.activeElement), true, 'no redraw took the focus');

  const to = page.locator('.snippet-row').nth(1).locator('.snippet-to');
  await to.click();
  await page.keyboard.type('maya@example.com');
  await page.clock.runFor(300);
  await page.keyboard.type('!');
  await page.clock.runFor(499);
  assert.equal((await saves(fake)).length, 1, 'each keystroke restarts the wait');
  await page.clock.runFor(1);
  s = await saves(fake);
  assert.equal(s.length, 2);
  assert.deepEqual(s[1].replacements[1], { from: 'my email', to: 'maya@example.com!' });

  // Remove saves at once, redraws and says "Saved".
  await page.locator('[data-remove-snippet="0"]').click();
  s = await saves(fake);
  assert.equal(s.length, 3);
  assert.deepEqual(s[2].replacements, [{ from: 'my email', to: 'maya@example.com!' }]);
  assert.deepEqual(await toast(page), { text: 'Saved', error: false });
  assert.equal(await page.locator('.snippet-row').count(), 1);
  await context.close();
});

test('an added snippet left empty goes out with the next settings change; a failed quiet save still shows its error', async () => {
  const { page, fake, context } = await open(
    {},
    { save_settings: { sequence: [{ value: null }, { error: 'Disk full' }] } },
  );
  await page.locator('.sidebar [data-page="snippets"]').click();
  await page.getByRole('button', { name: 'Add snippet' }).click();
  await page.locator('.sidebar [data-page="dictionary"]').click();
  await page.locator('#dict-word').fill('Quillora');
  await page.locator('#dict-word').press('Enter');
  let s = await saves(fake);
  assert.equal(s.length, 1);
  assert.deepEqual(s[0].replacements, [{ from: '', to: '' }], 'saved as an empty rule');
  assert.deepEqual(s[0].dictionary, [w('Quillora')]);

  await page.locator('.sidebar [data-page="snippets"]').click();
  await page.locator('.snippet-from').fill('addr');
  await page.clock.runFor(500);
  s = await saves(fake);
  assert.equal(s.length, 2);
  assert.deepEqual(await toast(page), { text: 'Disk full', error: true });
  await context.close();
});
