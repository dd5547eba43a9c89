// The first-run guide: a new user from the first step to the end, the
// "Setup guide" replay, the practice measurement and its figures, and the
// forced sign-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  record,
  use_pages,
  open_main,
  base_handlers,
  settings,
  models,
  wait_calls,
  toast,
} from './harness.js';

const env = use_pages();

const NO_PERMISSIONS = { accessibility: false, input_monitoring: false, microphone: false };
const ALL_PERMISSIONS = { accessibility: true, input_monitoring: true, microphone: true };

const step = (page) =>
  page.evaluate(() => document.querySelector('#onboarding .ob-step:not([hidden])')?.dataset.step ?? null);
const wait_step = (page, name) =>
  page.waitForFunction((n) => document.querySelector('#onboarding .ob-step:not([hidden])')?.dataset.step === n, name);
const txt = (page, sel) => page.locator(sel).innerText();
const in_step = (page, name, sel) => page.locator(`.ob-step[data-step="${name}"] ${sel}`);
const crumbs = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-crumb]')].map(
      (c) => `${c.dataset.crumb}:${c.classList.contains('current') ? 'current' : c.classList.contains('done') ? 'done' : '-'}`,
    ),
  );
// Moves the hours slider as a user would (an input event per move).
const set_slider = (page, value) =>
  page.evaluate((v) => {
    const el = document.getElementById('ob-typing-hours');
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, String(value));
const progress = (page) => page.evaluate(() => document.getElementById('ob-progress-bar').style.width);


test('a new user walks the guide from the first step to the sign-in screen', async () => {
  const { page, fake, context, errors } = await open_main(env.browser, env.server.url, {
    clock: true,
    handlers: base_handlers({
      get_settings: { value: settings({ onboarded: false }) },
      local_models: { value: models([]) },
      machine_info: { value: { ram_gb: 8 } },
      get_permissions: { value: NO_PERMISSIONS },
      request_microphone: { value: false },
      auth_status: { value: { configured: true, user: null } },
      download_model: { pending: true },
    }),
  });
  await wait_step(page, 'welcome');
  assert.equal(await progress(page), '0%');
  assert.deepEqual(await crumbs(page), ['permissions:-', 'setup:-', 'learn:-', 'personalize:-', 'account:-']);

  // Step 1: the name is saved quietly, Enter presses "Get started".
  await page.fill('#ob-name', '  Ana  ');
  await page.press('#ob-name', 'Enter');
  await wait_step(page, 'permissions');
  const saves = await fake.calls('save_settings');
  assert.equal(saves.length, 1);
  assert.deepEqual(saves[0].args.settings, settings({ onboarded: false, user_name: 'Ana' }));
  assert.equal(await toast(page), null, 'the name is saved quietly');
  assert.equal((await fake.calls('get_permissions')).length, 2, 'fetched before choosing the step');
  assert.equal(await progress(page), '16%');
  assert.deepEqual(await crumbs(page), ['permissions:current', 'setup:-', 'learn:-', 'personalize:-', 'account:-']);

  // Step 2: three cards; Allow asks, the 1,500 ms poll shows the change.
  const card = (kind) => page.locator(`#perm-cards [data-kind="${kind}"]`);
  assert.equal(await card('microphone').locator('b').innerText(), 'Use your microphone');
  assert.equal(await card('accessibility').locator('b').innerText(), 'Paste text anywhere');
  assert.equal(await card('input_monitoring').locator('b').innerText(), 'Hear your shortcut');
  assert.equal(await card('microphone').locator('button').innerText(), 'Allow');
  await card('accessibility').locator('button').click();
  await wait_calls(page, 'request_permission');
  assert.deepEqual((await fake.calls('request_permission'))[0].args, { kind: 'accessibility' });
  await fake.set('get_permissions', { value: { ...NO_PERMISSIONS, accessibility: true } });
  await page.clock.runFor(1500);
  await page.waitForFunction(() =>
    document.querySelector('#perm-cards [data-kind="accessibility"] b')?.textContent === 'Can paste text anywhere',
  );
  assert.equal(await card('accessibility').locator('.check').innerText(), '✓');
  await card('microphone').locator('button').click();
  await page.waitForFunction(() =>
    document.querySelector('#perm-cards [data-kind="microphone"] button')?.textContent === 'Try again',
  );
  // On Linux the notes that point at System Settings are left out.
  assert.equal(await page.locator('#perm-note').textContent(), '');
  await in_step(page, 'permissions', '[data-guide="next"]').click();

  // Step 3: 8 GB and automatic: the guide offers the Pro model.
  await wait_step(page, 'model');
  assert.equal(await progress(page), '28%');
  assert.equal(await txt(page, '#ob-model-name'), 'Quillora Pro');
  assert.equal(await txt(page, '#ob-model-desc'), 'More accurate. ~466 MB, downloaded once.');
  assert.equal(await txt(page, '#ob-model-action button'), 'Download Quillora Pro (~466 MB)');
  assert.equal(await page.isDisabled('#ob-model-continue'), true);
  // Polling stopped on leaving the permission step.
  const polls = (await fake.calls('get_permissions')).length;
  await page.clock.runFor(4500);
  assert.equal((await fake.calls('get_permissions')).length, polls);

  await page.click('#ob-model-action button');
  await wait_calls(page, 'download_model');
  assert.deepEqual((await fake.calls('download_model'))[0].args, { id: 'small' });
  assert.equal(await txt(page, '#ob-model-progress'), 'Downloading Quillora Pro… 0%');
  assert.equal(await page.locator('#ob-model-action').isVisible(), false);
  const line = () => page.evaluate(() => document.querySelector('#ob-lines .rotating-line')?.textContent.trim());
  assert.equal(await line(), 'Your voice is four times faster than your fingers.');
  await fake.emit('model-download', { id: 'small', downloaded: 233, total: 466 });
  assert.equal(await txt(page, '#ob-model-progress'), 'Downloading Quillora Pro… 50%');
  await fake.emit('model-download', { id: 'base', downloaded: 10, total: 11 });
  assert.equal(await txt(page, '#ob-model-progress'), 'Downloading Quillora Pro… 50%', 'other ids ignored');
  await page.clock.runFor(3800);
  assert.equal(await line(), "Bolo, likho mat. Speak it, don't type it.");
  await fake.set('local_models', { value: models(['small']) });
  await fake.resolve('download_model', null);
  await page.waitForFunction(() => document.querySelector('#ob-model-action b')?.textContent === 'Downloaded and ready.');
  assert.deepEqual(await toast(page), { text: 'Model downloaded', error: false });
  assert.equal(await page.isDisabled('#ob-model-continue'), false);
  assert.equal(await page.locator('#ob-model-skip').isVisible(), false);
  assert.equal(await page.locator('#ob-lines').isVisible(), false);
  await page.click('#ob-model-continue');

  // Step 4: the key cap follows hotkey-state; a new key redraws it.
  await wait_step(page, 'shortcut');
  assert.equal(await progress(page), '40%');
  assert.equal(
    await txt(page, '.ob-step[data-step="shortcut"] .lead'),
    'Hold Right Ctrl while you speak. Quillora turns your voice into text.',
  );
  assert.equal(await txt(page, '#ob-keycap-symbol'), 'Ctrl');
  assert.equal(await txt(page, '#ob-keycap-name'), 'control');
  const pressed = () => page.evaluate(() => document.getElementById('ob-keycap').classList.contains('pressed'));
  await fake.emit('hotkey-state', true);
  assert.equal(await pressed(), true);
  await fake.emit('hotkey-state', false);
  assert.equal(await pressed(), false);
  await page.click('#ob-shortcut-no');
  assert.equal(
    await txt(page, '#ob-shortcut-help'),
    'If nothing happens, quit and reopen the app, or choose another key with ✎ Edit shortcut.',
  );
  await page.click('#ob-edit-shortcut');
  await page.selectOption('#sc-hotkey', 'right_command');
  await page.waitForFunction(() => document.getElementById('ob-keycap-symbol').textContent === 'Super');
  assert.equal(await txt(page, '#ob-keycap-name'), 'super');
  await page.click('#sc-done');
  await in_step(page, 'shortcut', '[data-guide="next"]').click();

  // Step 5: Continue follows the text; a dictation measures the speed.
  await wait_step(page, 'practice');
  assert.equal(await progress(page), '60%');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ob-practice-text');
  assert.equal(await page.isDisabled('#ob-practice-continue'), true);
  await page.fill('#ob-practice-text', '   ');
  assert.equal(await page.isDisabled('#ob-practice-continue'), true);
  await fake.set('get_history', { value: [record(30, 12)] });
  await fake.emit('history-changed', null);
  await wait_calls(page, 'get_history', 2);
  await page.fill('#ob-practice-text', 'Hey Alex, see you Saturday.');
  assert.equal(await page.isDisabled('#ob-practice-continue'), false);
  await page.click('#ob-practice-continue');

  // Step 6: 30 words in 12 s are 150 words per minute.
  await wait_step(page, 'nicejob');
  assert.equal(await progress(page), '70%');
  assert.equal(await txt(page, '#ob-voice-label'), "Ana's voice");
  assert.equal(await txt(page, '#ob-voice-bar'), '150 words/min');
  assert.equal(await txt(page, '#ob-typing-bar'), '40 words/min');
  assert.equal(await txt(page, '#ob-ratio'), '3.8×');
  assert.equal(await txt(page, '.ob-step[data-step="nicejob"] .ratio'), '3.8× faster!');
  assert.equal(await page.evaluate(() => document.getElementById('ob-voice-bar').style.width), '92%');
  assert.equal(
    await page.evaluate(() => parseFloat(document.getElementById('ob-typing-bar').style.width).toFixed(2)),
    '24.53',
  );
  await in_step(page, 'nicejob', '[data-guide="next"]').click();

  // Step 7: 4 hours a day at 150 wpm.
  await wait_step(page, 'savings');
  assert.equal(await progress(page), '82%');
  assert.equal(await txt(page, '#ob-hours'), '21');
  assert.equal(await txt(page, '#ob-typing-hours-text'), '4 hours');
  assert.equal(await txt(page, '#ob-basis'), 'Based on your 150 words/min against typing at 40.');
  assert.equal(await txt(page, '#ob-savings-next'), 'Continue');
  await page.click('#ob-savings-next');

  // Step 8: the sign-in screen, not forced: Back shown.
  await wait_step(page, 'signin');
  assert.equal(await progress(page), '96%');
  assert.deepEqual(await crumbs(page), ['permissions:done', 'setup:done', 'learn:done', 'personalize:done', 'account:current']);
  assert.equal(await page.locator('#ob-signin-back').isVisible(), true);
  await page.click('#ob-signin-back');
  await wait_step(page, 'savings');
  // onboarded is never saved before the guide is finished.
  assert.ok((await fake.calls('save_settings')).every((c) => c.args.settings.onboarded === false));
  assert.deepEqual(errors, []);
  await context.close();
});

test('without a sign-in the guide ends on "Start dictating" and saves onboarded quietly', async () => {
  const { page, fake, context } = await open_main(env.browser, env.server.url, {
    clock: true, // a toast cannot come and go unseen
    handlers: base_handlers({ get_settings: { value: settings({ onboarded: false, user_name: 'Bo' }) } }),
  });
  await wait_step(page, 'welcome');
  assert.equal(await page.inputValue('#ob-name'), 'Bo');
  await page.click('#ob-get-started');
  // Every permission granted: straight to the model step, nothing saved for an unchanged name.
  await wait_step(page, 'model');
  assert.equal((await fake.calls('save_settings')).length, 0);
  await in_step(page, 'model', '.back').click();
  await wait_step(page, 'permissions');
  await in_step(page, 'permissions', '[data-guide="next"]').click();
  await wait_step(page, 'model');
  // 4 GB, base downloaded: ready.
  assert.equal(await txt(page, '#ob-model-name'), 'Quillora Lite');
  await page.click('#ob-model-continue');
  await wait_step(page, 'shortcut');
  await in_step(page, 'shortcut', '[data-guide="next"]').click();
  await wait_step(page, 'practice');
  // No speed: Continue skips the comparison, and so does Back.
  await page.fill('#ob-practice-text', 'hello');
  await page.click('#ob-practice-continue');
  await wait_step(page, 'savings');
  await in_step(page, 'savings', '.back').click();
  await wait_step(page, 'practice');
  await page.click('#ob-practice-skip');
  await wait_step(page, 'savings');
  assert.equal(await txt(page, '#ob-hours'), '19');
  assert.equal(await txt(page, '#ob-basis'), 'Based on speaking at a typical 130 words/min against typing at 40.');
  assert.equal(await txt(page, '#ob-savings-next'), 'Start dictating');
  await page.click('#ob-savings-next');
  await page.locator('#app').waitFor();
  assert.equal(await page.locator('#onboarding').isVisible(), false);
  assert.equal(await page.evaluate(() => !document.getElementById('page-home').hidden), true);
  const saves = await fake.calls('save_settings');
  assert.equal(saves.length, 1);
  assert.deepEqual(saves[0].args.settings, settings({ onboarded: true, user_name: 'Bo' }));
  assert.equal(await toast(page), null, 'onboarded is saved quietly');
  // After the guide, hotkey-state reaches the hidden key cap harmlessly.
  await fake.emit('hotkey-state', true);
  assert.equal(await page.locator('#app').isVisible(), true);

  // "Setup guide" when already onboarded saves nothing on finishing.
  await page.click('#replay-setup');
  await wait_step(page, 'welcome');
  assert.equal(await page.locator('#app').isVisible(), false);
  await page.click('#ob-get-started');
  await wait_step(page, 'model');
  await page.click('#ob-model-continue');
  await in_step(page, 'shortcut', '[data-guide="next"]').click();
  await page.click('#ob-practice-skip');
  await page.click('#ob-savings-next');
  await page.locator('#app').waitFor();
  assert.equal((await fake.calls('save_settings')).length, 1);
  await context.close();
});

test('"Get started" pressed twice while the name is saving moves one step', async () => {
  // Held: the name's save; the permission check before the permission step.
  const cases = [
    { name: 'Ana', over: { save_settings: { pending: true } }, held: 'save_settings', answer: null },
    {
      name: '',
      over: { get_permissions: { sequence: [{ value: NO_PERMISSIONS }, { pending: true }, { value: NO_PERMISSIONS }] } },
      held: 'get_permissions',
      answer: NO_PERMISSIONS,
    },
  ];
  for (const c of cases) {
    const { page, fake, context } = await open_main(env.browser, env.server.url, {
      handlers: base_handlers({
        get_settings: { value: settings({ onboarded: false }) },
        get_permissions: { value: NO_PERMISSIONS },
        ...c.over,
      }),
    });
    await wait_step(page, 'welcome');
    await page.fill('#ob-name', c.name);
    await page.click('#ob-get-started');
    await page.waitForFunction((cmd) => window.__fake.held(cmd) === 1, c.held);
    await page.click('#ob-get-started');
    await fake.resolve(c.held, c.answer);
    await wait_step(page, 'permissions');
    // Whatever was still on its way has landed.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.equal(await step(page), 'permissions', c.held);
    assert.equal((await fake.calls('save_settings')).length, c.name ? 1 : 0, c.held);
    await context.close();
  }
});

test('practice measurement thresholds and the figures drawn from the speed', async () => {
  const { page, fake, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({ get_settings: { value: settings({ onboarded: false }) } }),
  });
  await wait_step(page, 'welcome');
  await page.evaluate(() => document.getElementById('replay-setup').click());
  await page.click('#ob-get-started');
  await page.click('#ob-model-continue');
  await in_step(page, 'shortcut', '[data-guide="next"]').click();
  await wait_step(page, 'practice');
  await page.fill('#ob-practice-text', 'text');

  let history = [];
  // [words, seconds, hours slider, want ratio or null when no speed, voice, hours, basis speed]
  const rows = [
    [10, 1.4, 4, null],
    [2, 5, 4, null],
    [30, 15, 4, '3×', '120 words/min', '19', 120],
    [26, 12, 4, '3.3×', '130 words/min', '19', 130],
    [40, 6, 4, '10×', '400 words/min', '25', 400],
    [7, 10.5, 1, '1×', '40 words/min', '5', 40], // 40 or less: 130 wpm is used
    [21, 30, 1, '1.1×', '42 words/min', '1', 42], // 0.33 h rounds to 0: at least 1
  ];
  for (const [words, secs, slider, ratio, voice, hours, basis] of rows) {
    await page.click('#ob-practice-again');
    assert.equal(await page.inputValue('#ob-practice-text'), '');
    assert.equal(await page.isDisabled('#ob-practice-continue'), true);
    history = [...history, record(words, secs, history.length + 1)];
    await fake.set('get_history', { value: history });
    const n = (await fake.calls('get_history')).length;
    await fake.emit('history-changed', null);
    await wait_calls(page, 'get_history', n + 1);
    await page.fill('#ob-practice-text', 'text');
    await page.click('#ob-practice-continue');
    if (ratio == null) {
      await wait_step(page, 'savings');
    } else {
      await wait_step(page, 'nicejob');
      assert.equal(await txt(page, '#ob-ratio'), ratio, `${words} words in ${secs} s`);
      assert.equal(await txt(page, '#ob-voice-bar'), voice);
      await in_step(page, 'nicejob', '[data-guide="next"]').click();
      await wait_step(page, 'savings');
      await set_slider(page, slider);
      assert.equal(await txt(page, '#ob-hours'), hours, `hours for ${voice}`);
      assert.equal(await txt(page, '#ob-typing-hours-text'), slider === 1 ? '1 hour' : `${slider} hours`);
      assert.equal(await txt(page, '#ob-basis'), `Based on your ${basis} words/min against typing at 40.`);
      // Back from savings shows the comparison when a speed was measured.
      await in_step(page, 'savings', '.back').click();
      await wait_step(page, 'nicejob');
      await in_step(page, 'nicejob', '.back').click();
    }
    if ((await step(page)) === 'savings') await in_step(page, 'savings', '.back').click();
    await wait_step(page, 'practice');
    await set_slider(page, 4);
  }
  // A shorter or equal history measures nothing, though its newest record
  // would give a speed (42 and 40 words per minute).
  for (const reloaded of [history, history.slice(0, -1)]) {
    await page.click('#ob-practice-again');
    await fake.set('get_history', { value: reloaded });
    const n = (await fake.calls('get_history')).length;
    await fake.emit('history-changed', null);
    await wait_calls(page, 'get_history', n + 1);
    await page.fill('#ob-practice-text', 'text');
    await page.click('#ob-practice-continue');
    await wait_step(page, 'savings');
    assert.equal(await txt(page, '#ob-basis'), 'Based on speaking at a typical 130 words/min against typing at 40.');
    await in_step(page, 'savings', '.back').click();
    await wait_step(page, 'practice');
  }
  await context.close();
});

test('Linux key labels on the guide: the key cap and the sentence name the key the user chose', async () => {
  // hotkey, key cap symbol and name, short form in the sentence
  const rows = [
    ['fn', 'Ctrl', 'control', 'Right Ctrl'],
    ['right_command', 'Super', 'super', 'Right Super'],
    ['right_option', 'Alt', 'alt', 'Right Alt'],
    ['right_control', 'Ctrl', 'control', 'Right Ctrl'],
  ];
  for (const [hotkey, symbol, name, short] of rows) {
    const { page, context } = await open_main(env.browser, env.server.url, {
      handlers: base_handlers({ get_settings: { value: settings({ onboarded: false, hotkey }) } }),
    });
    await wait_step(page, 'welcome');
    await page.click('#ob-get-started');
    await wait_step(page, 'model');
    await page.click('#ob-model-continue');
    await wait_step(page, 'shortcut');
    assert.deepEqual(
      [await txt(page, '#ob-keycap-symbol'), await txt(page, '#ob-keycap-name')],
      [symbol, name],
      hotkey,
    );
    assert.equal(
      await txt(page, '.ob-step[data-step="shortcut"] .lead'),
      `Hold ${short} while you speak. Quillora turns your voice into text.`,
    );
    await context.close();
  }
});

test('the forced sign-in has no Back button', async () => {
  const { page, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({ auth_status: { value: { configured: true, user: null } } }),
  });
  await wait_step(page, 'signin');
  assert.equal(await page.locator('#app').isVisible(), false);
  assert.equal(await page.locator('#ob-signin-back').isVisible(), false);
  assert.deepEqual(await crumbs(page), ['permissions:done', 'setup:done', 'learn:done', 'personalize:done', 'account:current']);
  await context.close();
});

test('a failed download on the model step shows the error and the button again', async () => {
  const { page, fake, context } = await open_main(env.browser, env.server.url, {
    clock: true,
    handlers: base_handlers({
      get_settings: { value: settings({ onboarded: false }) },
      local_models: { value: models([]) },
      download_model: { error: 'A download is already running.' },
    }),
  });
  await wait_step(page, 'welcome');
  await page.click('#ob-get-started');
  await wait_step(page, 'model');
  await page.click('#ob-model-action button');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'A download is already running.');
  assert.deepEqual(await toast(page), { text: 'A download is already running.', error: true });
  await page.waitForFunction(() => document.querySelector('#ob-model-action button')?.textContent === 'Download Quillora Lite (~142 MB)');
  assert.equal(await page.locator('#ob-model-progress').isVisible(), false);
  assert.equal(await page.isDisabled('#ob-model-continue'), true);
  await wait_calls(page, 'local_models', 2);
  assert.deepEqual((await fake.calls('download_model')).map((c) => c.args), [{ id: 'base' }]);
  await context.close();
});

// A Wayland desktop's facts for the cards (get_permissions' `cards`).
const wayland_cards = (accessibility, input_monitoring, desktop = '') => ({
  desktop,
  program: 'quillora-hotkey',
  accessibility: { keys: 'virtual_keyboard', missing: 'nothing', consent: 'not_asked', focus_named: true, ...accessibility },
  input_monitoring: { heard: 'nothing', chord: '', ...input_monitoring },
});

test('Wayland: the permission note says what is missing and how to fix it, and goes once granted', async () => {
  // KDE without a virtual keyboard or a remote-control portal, no key heard.
  const cards = wayland_cards({ keys: 'xwayland_only', missing: 'virtual_keyboard' }, { heard: 'nothing' });
  const paste_note =
    "This Wayland desktop offers no virtual keyboard (virtual-keyboard-v1), so Quillora can't press Ctrl+V for you: " +
    'your words stay on the clipboard for you to paste. An X11 session pastes everywhere.';
  const hotkey_note =
    'Wayland keeps your keys from other apps. Either add yourself to the input group and log in again ' +
    '(sudo usermod -aG input $USER; Quillora then reads your keyboards, and could see every key you press), or bind ' +
    'your dictation key in your desktop\'s settings to run "quillora-hotkey press" when pressed and ' +
    '"quillora-hotkey release" when released.';
  const { page, fake, context } = await open_main(env.browser, env.server.url, {
    clock: true,
    handlers: base_handlers({
      get_settings: { value: settings({ onboarded: false }) },
      get_permissions: { value: { accessibility: false, input_monitoring: false, microphone: true, cards } },
    }),
  });
  await wait_step(page, 'welcome');
  await page.click('#ob-get-started');
  await wait_step(page, 'permissions');
  assert.equal(await txt(page, '#perm-note'), `${paste_note} ${hotkey_note}`);
  assert.equal(await page.locator('#perm-cards [data-kind="accessibility"] b').innerText(), 'Paste text anywhere');
  // The microphone has no mechanism to name: no line for it.
  assert.equal(await page.locator('#perm-cards [data-kind="microphone"] .perm-via').count(), 0);
  // Granted cards drop their note even when stale facts come along.
  await fake.set('get_permissions', { value: { accessibility: true, input_monitoring: false, microphone: true, cards } });
  await page.clock.runFor(1500);
  await page.waitForFunction((want) => document.getElementById('perm-note').textContent === want, hotkey_note);
  // X11 and the Mac say nothing of mechanisms.
  await fake.set('get_permissions', { value: { accessibility: false, input_monitoring: false, microphone: true } });
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.getElementById('perm-note').textContent === '');
  assert.equal(await page.locator('#perm-cards .perm-via').count(), 0);
  await context.close();
});

test('Wayland: each permission card names the mechanism the desktop offers', async () => {
  // KWin before the remote-control prompt, its keyboards readable.
  const cards = wayland_cards({ keys: 'remote_control', missing: 'consent', focus_named: false }, { heard: 'devices' });
  const { page, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({
      get_settings: { value: settings({ onboarded: false }) },
      get_permissions: {
        value: {
          accessibility: false,
          input_monitoring: true,
          microphone: true,
          cards,
          needs_action: { accessibility: false, input_monitoring: false },
        },
      },
    }),
  });
  await wait_step(page, 'welcome');
  await page.click('#ob-get-started');
  await wait_step(page, 'permissions');
  const card = (kind) => page.locator(`#perm-cards [data-kind="${kind}"]`);
  assert.equal(
    await card('accessibility').locator('.perm-via').innerText(),
    "Presses Ctrl+V through your desktop's remote control. Your desktop doesn't say which app has the focus, so " +
      "terminals get Ctrl+V too and don't paste: your words stay on the clipboard there. Paste them with the " +
      "terminal's own keys (Ctrl+Shift+V in most).",
  );
  assert.equal(await card('accessibility').locator('b').innerText(), 'Paste text anywhere');
  assert.equal(await card('accessibility').locator('button').innerText(), 'Allow');
  assert.equal(await card('input_monitoring').locator('.perm-via').innerText(), 'Hears the key on your keyboards (the input group).');
  assert.equal(await card('input_monitoring').locator('b').innerText(), 'Can hear your shortcut');
  assert.equal(await card('microphone').locator('.perm-via').count(), 0);
  assert.equal(
    await txt(page, '#perm-note'),
    "Quillora presses Ctrl+V through your desktop's remote-control prompt, which asks once. Click Allow and allow " +
      'the remote-control prompt (tick "Remember" where it offers it).',
  );
  await context.close();
});

test('macOS texts: the permission notes and the shortcut help', async () => {
  const { page, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({
      platform_name: { value: 'macos' },
      get_settings: { value: settings({ onboarded: false }) },
      get_permissions: { value: { accessibility: false, input_monitoring: true, microphone: false } },
      request_microphone: { error: 'Microphone request failed.' },
    }),
  });
  await wait_step(page, 'welcome');
  await page.click('#ob-get-started');
  await wait_step(page, 'permissions');
  assert.equal(
    await txt(page, '#perm-note'),
    'Quillora already switched on in System Settings from an earlier version? Click Allow here to refresh it, then switch it on again. After Input Monitoring, macOS may ask you to quit and reopen the app.',
  );
  // A failed microphone request counts as a refusal.
  await page.click('#perm-cards [data-kind="microphone"] button');
  await page.waitForFunction(() => document.querySelector('#perm-cards [data-kind="microphone"] button')?.textContent === 'Try again');
  assert.equal(
    await txt(page, '#perm-note'),
    'Microphone access is off. Switch Quillora on in System Settings → Privacy & Security → Microphone (it just opened), then click Try again.',
  );
  await in_step(page, 'permissions', '[data-guide="next"]').click();
  await page.click('#ob-model-continue');
  await wait_step(page, 'shortcut');
  assert.equal(await txt(page, '#ob-keycap-symbol'), 'fn');
  assert.equal(await txt(page, '#ob-keycap-name'), 'function');
  await page.click('#ob-shortcut-no');
  assert.equal(
    await txt(page, '#ob-shortcut-help'),
    'If nothing happens, grant Input Monitoring in System Settings → Privacy & Security, then quit and reopen the app. On macOS, also set Keyboard → "Press 🌐 key to" → Do Nothing.',
  );
  await context.close();
});
