import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { use_pages, open_main, base_handlers, toast, wait_calls, DIST } from './harness.js';

const env = use_pages();

async function open(over = {}) {
  // A held clock: no toast can time out before it is read.
  const opened = await open_main(env.browser, env.server.url, { handlers: base_handlers(over), clock: true });
  await opened.page.locator('#app').waitFor();
  return opened;
}

// The card and chip as drawn.
function card(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const button = $('update-button');
    const bar = $('update-progress');
    const chip = $('update-chip');
    return {
      status: $('update-status').textContent,
      detail: $('update-detail').textContent,
      button: button.textContent,
      disabled: button.disabled,
      primary: button.classList.contains('primary'),
      progress: bar.hidden ? null : bar.value,
      chip: chip.hidden ? null : chip.textContent,
    };
  });
}

async function open_about(page) {
  await page.locator('.sidebar [data-page="settings"]').click();
  await page.locator('[data-settings-tab="about"]').click();
}

test('before any check the card shows the running version; the markup holds its first texts', async () => {
  const { page, context } = await open();
  await open_about(page);
  assert.deepEqual(await card(page), {
    status: 'Quillora 1.2.3',
    detail: 'Quillora checks for updates automatically.',
    button: 'Check for Updates',
    disabled: false,
    primary: false,
    progress: null,
    chip: null,
  });
  const fixed = await page.evaluate(() => [
    document.querySelector('.update-icon').textContent,
    document.querySelector('.update-label').textContent,
  ]);
  assert.deepEqual(fixed, ['↻', 'Software Update']);
  const html = fs.readFileSync(path.join(DIST, 'index.html'), 'utf8');
  const block = html.slice(html.indexOf('id="update-card"'), html.indexOf('id="update-button"') + 80);
  assert.match(block, /Quillora is up to date/);
  assert.match(block, /Check for Updates/);
  await context.close();
});

test('a check that finds nothing, and one that finds an update with notes of several lines', async () => {
  const { page, fake, context } = await open({ check_update: { pending: true } });
  await open_about(page);
  await page.getByRole('button', { name: 'Check for Updates' }).click();
  assert.deepEqual(await card(page), {
    status: 'Checking for updates…',
    detail: '',
    button: 'Checking…',
    disabled: true,
    primary: false,
    progress: null,
    chip: null,
  });
  assert.deepEqual((await fake.calls('check_update'))[0].args, {});
  await fake.resolve('check_update', null);
  await page.waitForFunction(() => document.getElementById('update-status').textContent !== 'Checking for updates…');
  assert.deepEqual(await card(page), {
    status: 'Quillora is up to date',
    detail: 'Version 1.2.3',
    button: 'Check for Updates',
    disabled: false,
    primary: false,
    progress: null,
    chip: null,
  });

  await page.getByRole('button', { name: 'Check for Updates' }).click();
  await fake.resolve('check_update', { version: '2.0.0', notes: 'Faster start.\nFewer crashes.' });
  await page.locator('#update-chip').waitFor();
  assert.deepEqual(await card(page), {
    status: 'Quillora 2.0.0 is available',
    detail: 'Faster start.\nFewer crashes.',
    button: 'Install & Restart',
    disabled: false,
    primary: true,
    progress: null,
    chip: 'Update available: 2.0.0',
  });
  const rendered = await page.locator('#update-detail').evaluate((el) => el.innerText);
  assert.equal(rendered, 'Faster start.\nFewer crashes.', 'the notes keep their line breaks');
  await context.close();
});

test('an update without notes names the running version; the chip leads to the About tab', async () => {
  const { page, fake, context } = await open();
  await fake.emit('update-available', { version: '1.3.0', notes: '' });
  const chip = page.locator('#update-chip');
  await chip.waitFor();
  assert.equal(await chip.textContent(), 'Update available: 1.3.0');
  assert.equal(await page.locator('#update-chip .update-dot').count(), 1);
  await chip.click();
  assert.equal(await page.locator('[data-settings-pane="about"]').isVisible(), true);
  assert.equal((await card(page)).detail, 'You have version 1.2.3.');
  await context.close();
});

test('a failed check shows the first 160 characters of the error and "Try Again" checks again', async () => {
  const long = `Could not fetch the manifest: ${'e'.repeat(270)}`;
  const { page, fake, context } = await open({
    check_update: { sequence: [{ error: long }, { value: null }] },
  });
  await open_about(page);
  await page.getByRole('button', { name: 'Check for Updates' }).click();
  await page.waitForFunction(() => document.getElementById('update-button').textContent === 'Try Again');
  assert.deepEqual(await card(page), {
    status: "Couldn't check for updates",
    detail: `Check your internet connection, then try again. (${long.slice(0, 160)})`,
    button: 'Try Again',
    disabled: false,
    primary: false,
    progress: null,
    chip: null,
  });
  await page.getByRole('button', { name: 'Try Again' }).click();
  await wait_calls(page, 'check_update', 2);
  await page.waitForFunction(() => document.getElementById('update-status').textContent === 'Quillora is up to date');
  await context.close();
});

test('installing: progress, "Restarting…", events ignored meanwhile, and a failure back to available', async () => {
  const { page, fake, context } = await open({ install_update: { pending: true }, check_update: { value: null } });
  await open_about(page);
  await fake.emit('update-available', { version: '2.0.0', notes: 'Notes' });
  await page.getByRole('button', { name: 'Install & Restart' }).click();
  assert.deepEqual(await card(page), {
    status: 'Installing Quillora 2.0.0…',
    detail: 'Downloading… 0%',
    button: 'Installing…',
    disabled: true,
    primary: false,
    progress: 0,
    chip: null,
  });
  const rows = [
    [0.426, 'Downloading… 43%'],
    [null, 'Downloading… 0%'],
    [0.995, 'Downloading… 100%'],
    [1, 'Restarting…'],
  ];
  for (const [value, detail] of rows) {
    await fake.emit('update-progress', value);
    const c = await card(page);
    assert.equal(c.detail, detail, `progress ${value}`);
    assert.equal(c.progress, value ?? 0);
  }

  // Neither a new update nor the tray's check disturbs the installation.
  await fake.emit('update-available', { version: '3.0.0', notes: '' });
  await page.locator('.sidebar [data-page="home"]').click();
  await fake.emit('check-updates');
  assert.equal(await page.locator('[data-settings-pane="about"]').isVisible(), true, 'the tab opens');
  assert.deepEqual(await fake.calls('check_update'), [], 'no check during an installation');
  assert.equal((await card(page)).status, 'Installing Quillora 2.0.0…');

  await fake.reject('install_update', 'Download request failed with status: 404 Not Found');
  await page.waitForFunction(() => document.getElementById('update-button').textContent === 'Install & Restart');
  assert.deepEqual(await toast(page), {
    text: 'Update failed: Download request failed with status: 404 Not Found',
    error: true,
  });
  const c = await card(page);
  assert.equal(c.status, 'Quillora 2.0.0 is available');
  assert.equal(c.chip, 'Update available: 2.0.0');

  await fake.set('install_update', { error: 'Quillora is already up to date.' });
  await page.getByRole('button', { name: 'Install & Restart' }).click();
  await page.waitForFunction(() => document.getElementById('toast').textContent.includes('already'));
  assert.deepEqual(await toast(page), { text: 'Update failed: Quillora is already up to date.', error: true });
  assert.equal((await card(page)).button, 'Install & Restart');
  await context.close();
});

test('update-available during a check sets available; the check answer then decides', async () => {
  const { page, fake, context } = await open({ check_update: { pending: true } });
  await open_about(page);
  await page.getByRole('button', { name: 'Check for Updates' }).click();
  await fake.emit('update-available', { version: '2.1.0', notes: '' });
  let c = await card(page);
  assert.equal(c.status, 'Quillora 2.1.0 is available');
  assert.equal(c.chip, 'Update available: 2.1.0');
  await fake.resolve('check_update', null);
  await page.waitForFunction(() => document.getElementById('update-status').textContent === 'Quillora is up to date');
  c = await card(page);
  assert.equal(c.chip, null);
  await context.close();
});

test('the tray\'s "Check for Updates…" opens Settings on About and starts a check', async () => {
  const { page, fake, context } = await open({ check_update: { value: { version: '2.0.0', notes: '' } } });
  assert.equal(await page.locator('#page-home').isVisible(), true);
  await fake.emit('check-updates');
  await wait_calls(page, 'check_update', 1);
  assert.equal(await page.locator('[data-settings-pane="about"]').isVisible(), true);
  await page.locator('#update-chip').waitFor();
  assert.equal((await card(page)).status, 'Quillora 2.0.0 is available');
  await context.close();
});

test('update notes, versions and error texts are rendered inert', async () => {
  const attack = '<img src=x onerror="window.__pwned=1">';
  const { page, fake, context } = await open({ check_update: { error: attack } });
  await open_about(page);
  await fake.emit('update-available', { version: attack, notes: attack });
  let c = await card(page);
  assert.equal(c.status, `Quillora ${attack} is available`);
  assert.equal(c.detail, attack);
  assert.equal(c.chip, `Update available: ${attack}`);
  await fake.emit('check-updates');
  await page.waitForFunction(() => document.getElementById('update-button').textContent === 'Try Again');
  c = await card(page);
  assert.equal(c.detail, `Check your internet connection, then try again. (${attack})`);
  const out = await page.evaluate(() => ({
    imgs: document.querySelectorAll('#update-card img, #update-chip img').length,
    pwned: window.__pwned ?? 0,
  }));
  assert.deepEqual(out, { imgs: 0, pwned: 0 });
  await context.close();
});
