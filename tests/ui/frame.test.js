// The main window's frame: start-up, first screen, navigation, status card,
// toast, confirm and shortcuts dialogs, settings write-back, palettes, focus
// refresh, and inert handling of outside text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  use_pages,
  open_main,
  base_handlers,
  settings,
  models,
  wait_calls,
  toast,
} from './harness.js';

const env = use_pages();

// Shown: present and not inside a hidden element (empty sections have no box).
const visible = (page, selector) =>
  page.evaluate((sel) => {
    const el = document.querySelector(sel);
    return !!el && !el.closest('[hidden]');
  }, selector);
const text = (page, selector) => page.locator(selector).innerText();

test('start-up asks for every listener, then runs the commands in order', async () => {
  const { page, fake, context, errors } = await open_main(env.browser, env.server.url);
  await page.locator('#app').waitFor();
  const log = await fake.log();
  const first_cmd = log.findIndex((e) => e.cmd);
  const listens = log.slice(0, first_cmd).map((e) => e.listen);
  assert.deepEqual(listens.sort(), [
    'check-updates',
    'history-changed',
    'hotkey-state',
    'model-download',
    'tray-shown',
    'update-available',
    'update-progress',
  ]);
  const cmds = log.filter((e) => e.cmd);
  assert.deepEqual(
    cmds.map((e) => e.cmd),
    [
      'tray_shown',
      'platform_name',
      'get_settings',
      'local_models',
      'machine_info',
      'get_history',
      'get_permissions',
      'get_launch_at_login',
      'app_info',
      'auth_status',
    ],
  );
  assert.ok(cmds.every((e) => JSON.stringify(e.args) === '{}'), 'start-up commands take no arguments');
  assert.equal(await text(page, '#about-version'), 'Quillora v1.2.3');
  assert.equal(await page.locator('#data-folder-path').textContent(), '/home/u/.local/share/com.vantorel.app');
  assert.deepEqual(errors, []);
  await context.close();
});

test('first screen: guide, forced sign-in, models page or home', async () => {
  const cases = [
    {
      name: 'not onboarded',
      over: { get_settings: { value: settings({ onboarded: false }) } },
      want: { onboarding: true, step: 'welcome' },
    },
    {
      name: 'onboarded, back end configured, nobody signed in',
      over: { auth_status: { value: { configured: true, user: null } } },
      want: { onboarding: true, step: 'signin', back: false },
    },
    {
      name: 'onboarded, engine not ready',
      over: { local_models: { value: models([]) } },
      want: { onboarding: false, page: 'models', tab: 'local' },
    },
    {
      name: 'onboarded and ready',
      over: {},
      want: { onboarding: false, page: 'home' },
    },
  ];
  for (const c of cases) {
    const { page, context } = await open_main(env.browser, env.server.url, { handlers: base_handlers(c.over) });
    await page.waitForFunction(() => !document.getElementById('onboarding').hidden || !document.getElementById('app').hidden);
    assert.equal(await visible(page, '#onboarding'), c.want.onboarding, c.name);
    assert.equal(await visible(page, '#app'), !c.want.onboarding, c.name);
    if (c.want.step) {
      assert.equal(await visible(page, `.ob-step[data-step="${c.want.step}"]`), true, c.name);
    }
    if (c.want.back === false) assert.equal(await visible(page, '#ob-signin-back'), false, c.name);
    if (c.want.page) {
      assert.equal(await visible(page, `#page-${c.want.page}`), true, c.name);
      const others = await page.evaluate(() => document.querySelectorAll('#content > section.page:not([hidden])').length);
      assert.equal(others, 1, `${c.name}: one page shown`);
    }
    if (c.want.tab) {
      assert.equal(await visible(page, `[data-models-pane="${c.want.tab}"]`), true, c.name);
      assert.equal(await page.locator('.sidebar [data-page].active').count(), 0, 'no sidebar button for models');
    }
    await context.close();
  }
});

test('a failed start-up command shows the error and a way out instead of a blank window', async () => {
  const { page, fake, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({ get_history: { error: 'history.json: permission denied' } }),
  });
  await page.locator('#startup-error').waitFor();
  assert.equal(await text(page, '#startup-error-text'), 'history.json: permission denied');
  assert.match(await text(page, '#startup-error'), /quit Quillora from its tray icon/);
  assert.equal(await visible(page, '#app'), false);
  assert.equal(await visible(page, '#onboarding'), false);
  // The steps after the failed one did not run.
  assert.equal((await fake.calls('get_permissions')).length, 0);

  await fake.set('get_history', { value: [] });
  await page.click('#startup-retry');
  await page.locator('#app').waitFor();
  assert.equal(await visible(page, '#startup-error'), false);
  assert.equal((await fake.calls('auth_status')).length, 1);
  await context.close();
});

test('status card: its three rows and their buttons', async () => {
  const rows = [
    {
      over: {},
      title: 'Ready to dictate',
      line: 'Hold Right Ctrl · Quillora Lite',
      button: 'Try it',
      goes_to: 'home',
      dot: 'ok',
    },
    {
      over: { local_models: { value: models([]) } },
      title: 'Setup needed',
      line: 'Download a speech model to start.',
      button: 'Finish setup',
      goes_to: 'models',
      dot: 'warn',
    },
    {
      over: {
        get_permissions: { value: { accessibility: true, input_monitoring: false, microphone: false } },
      },
      title: 'Setup needed',
      line: 'Grant permissions in Settings.',
      button: 'Finish setup',
      goes_to: 'settings',
      dot: 'warn',
    },
    {
      // The cloud counts as ready without any model; the microphone is not part of the rule.
      over: {
        get_settings: { value: settings({ stt_provider: 'sarvam', hotkey: 'right_option' }) },
        local_models: { value: models([]) },
        auth_status: { value: { configured: true, user: { id: '1', email: 'a@b.c', name: '', avatar_url: '', created_at: '' } } },
        get_permissions: { value: { accessibility: true, input_monitoring: true, microphone: false } },
      },
      title: 'Ready to dictate',
      line: 'Hold Right Alt · Quillora Ultra',
      button: 'Try it',
      goes_to: 'home',
      dot: 'ok',
    },
  ];
  for (const row of rows) {
    const { page, fake, context } = await open_main(env.browser, env.server.url, { handlers: base_handlers(row.over) });
    await page.locator('#app').waitFor();
    assert.equal(await text(page, '#status-title'), row.title);
    assert.equal(await text(page, '#status-line'), row.line);
    assert.equal(await text(page, '#status-button'), row.button);
    assert.ok(await page.locator(`#status-dot.${row.dot}`).count(), `dot ${row.dot}`);
    // Start somewhere else, then follow the button.
    await page.click('.sidebar [data-page="insights"]');
    const before_perm = (await fake.calls('get_permissions')).length;
    await page.click('#status-button');
    assert.equal(await visible(page, `#page-${row.goes_to}`), true, row.title);
    if (row.goes_to === 'models') {
      assert.equal(await visible(page, '[data-models-pane="local"]'), true);
    }
    if (row.goes_to === 'settings') {
      await wait_calls(page, 'get_permissions', before_perm + 1);
    }
    await context.close();
  }
});

test('navigation: sidebar buttons, data-goto links with and without a tab', async () => {
  const { page, context } = await open_main(env.browser, env.server.url);
  await page.locator('#app').waitFor();
  for (const name of ['insights', 'dictionary', 'snippets', 'settings', 'home']) {
    await page.click(`.sidebar [data-page="${name}"]`);
    assert.equal(await visible(page, `#page-${name}`), true);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#content > section.page:not([hidden])').length), 1);
    assert.equal(await page.locator('.sidebar [data-page].active').getAttribute('data-page'), name);
  }
  // Open the models page on its cloud tab, then a link without a tab keeps it.
  await page.evaluate(() => {
    const a = document.createElement('a');
    a.href = '#elsewhere';
    a.id = 'plain-goto';
    a.setAttribute('data-goto', 'models');
    a.innerHTML = '<span id="plain-goto-inner">models</span>';
    document.getElementById('page-home').append(a);
  });
  await page.click('#plain-goto-inner');
  assert.equal(await visible(page, '#page-models'), true);
  assert.equal(await page.evaluate(() => location.hash), '', 'the link did not navigate');
  await page.click('[data-models-tab="cloud"]');
  await page.click('.sidebar [data-page="home"]');
  await page.click('#plain-goto');
  assert.equal(await visible(page, '[data-models-pane="cloud"]'), true, 'tab unchanged');
  // "Manage models" names the tab.
  await page.click('.sidebar [data-page="settings"]');
  await page.click('text=Manage models');
  assert.equal(await visible(page, '[data-models-pane="local"]'), true);
  await context.close();
});

test('toast timings: 1,400 ms, errors 4,000 ms, a new toast restarts the time', async () => {
  const { page, fake, context } = await open_main(env.browser, env.server.url, { clock: true });
  await page.locator('#app').waitFor();
  await page.click('.sidebar [data-page="settings"]');
  const pick = (code) => page.selectOption('#language-select', code);

  await pick('hi');
  await wait_calls(page, 'save_settings', 1);
  assert.deepEqual(await toast(page), { text: 'Saved', error: false });
  await page.clock.runFor(1399);
  assert.notEqual(await toast(page), null);
  await page.clock.runFor(1);
  assert.equal(await toast(page), null);

  await fake.set('save_settings', { error: 'Could not write settings.json' });
  await pick('ta');
  await wait_calls(page, 'save_settings', 2);
  assert.deepEqual(await toast(page), { text: 'Could not write settings.json', error: true });
  await page.clock.runFor(3999);
  assert.notEqual(await toast(page), null);
  await page.clock.runFor(1);
  assert.equal(await toast(page), null);

  // A normal toast replaces an error toast; only its own 1,400 ms count.
  await pick('te');
  await wait_calls(page, 'save_settings', 3);
  await page.clock.runFor(1000);
  await fake.set('save_settings', { value: null });
  await pick('ur');
  await wait_calls(page, 'save_settings', 4);
  assert.deepEqual(await toast(page), { text: 'Saved', error: false });
  await page.clock.runFor(1399);
  assert.notEqual(await toast(page), null, 'the first timer was cancelled');
  await page.clock.runFor(1);
  assert.equal(await toast(page), null);
  await context.close();
});

test('settings write-back sends the whole record; a failed save keeps the change for the next one', async () => {
  const { page, fake, context } = await open_main(env.browser, env.server.url, {
    clock: true,
    handlers: base_handlers({
      get_settings: {
        value: settings({ dictionary: [{ word: 'Kafka', hint: '', category: 'Name' }], replacements: [{ from: 'my mail', to: 'a@b.c' }] }),
      },
      save_settings: { error: 'Disk full' },
    }),
  });
  await page.locator('#app').waitFor();
  await page.click('.sidebar [data-page="settings"]');
  await page.selectOption('#language-select', 'de');
  await wait_calls(page, 'save_settings', 1);
  assert.deepEqual(await toast(page), { text: 'Disk full', error: true });
  await fake.set('save_settings', { value: null });
  await page.click('[data-settings-tab="privacy"]');
  await page.click('#save-history-switch');
  await wait_calls(page, 'save_settings', 2);
  const saves = await fake.calls('save_settings');
  assert.deepEqual(saves[1].args, {
    settings: settings({
      stt_language: 'de',
      save_history: false,
      dictionary: [{ word: 'Kafka', hint: '', category: 'Name' }],
      replacements: [{ from: 'my mail', to: 'a@b.c' }],
    }),
  });
  assert.deepEqual(Object.keys(saves[1].args.settings), Object.keys(settings()));
  await context.close();
});

test('confirm dialog: Escape, backdrop, Cancel and Enter answer no; the red button answers yes', async () => {
  const { page, fake, context } = await open_main(env.browser, env.server.url, { clock: true });
  await page.locator('#app').waitFor();
  await page.click('.sidebar [data-page="settings"]');
  await page.click('text=Manage models');
  const open = async () => {
    await page.click('#model-cards [data-model-action="delete"]');
    await page.locator('#confirm-modal').waitFor();
    assert.equal(await text(page, '#confirm-title'), 'Delete Quillora Lite?');
    assert.equal(
      await text(page, '#confirm-message'),
      'This frees ~142 MB on this computer. You can download it again any time.',
    );
    assert.equal(await text(page, '#confirm-ok'), 'Delete');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
  };
  const no_answers = [
    () => page.keyboard.press('Escape'),
    () => page.mouse.click(5, 5),
    () => page.click('#confirm-cancel'),
    () => page.keyboard.press('Enter'),
  ];
  for (const answer of no_answers) {
    await open();
    await answer();
    await page.locator('#confirm-modal').waitFor({ state: 'hidden' });
  }
  // A click inside the dialog is not a backdrop click.
  await open();
  await page.click('#confirm-title');
  assert.equal(await visible(page, '#confirm-modal'), true);
  await page.keyboard.press('Escape');
  assert.equal((await fake.calls('delete_model')).length, 0);

  await fake.set('local_models', { value: models([]) });
  await open();
  await page.click('#confirm-ok');
  await wait_calls(page, 'delete_model', 1);
  assert.deepEqual((await fake.calls('delete_model'))[0].args, { id: 'base' });
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Deleted');
  assert.equal(await text(page, '#status-title'), 'Setup needed');
  // The handlers are gone: Escape now reaches nothing.
  await page.keyboard.press('Escape');
  assert.equal((await fake.calls('delete_model')).length, 1);
  await context.close();
});

test('an open dialog keeps the focus: Tab goes round its controls, and closing gives it back', async () => {
  const { page, fake, context } = await open_main(env.browser, env.server.url, { clock: true });
  await page.locator('#app').waitFor();
  await page.click('.sidebar [data-page="settings"]');
  // Where the focus is, by id, and whether it is inside `within`.
  const focus = (within) =>
    page.evaluate((sel) => {
      const el = document.activeElement;
      return { id: el?.id || el?.tagName, inside: !!el?.closest(sel) };
    }, within);
  const tab_round = async (within, presses, shift = false) => {
    const seen = [];
    for (let i = 0; i < presses; i += 1) {
      await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
      const f = await focus(within);
      assert.equal(f.inside, true, `Tab ${i + 1} left the dialog for ${f.id}`);
      seen.push(f.id);
    }
    return seen;
  };

  // The shortcuts dialog, opened from the keyboard.
  await page.focus('#settings-edit-shortcuts');
  await page.keyboard.press('Enter');
  await page.locator('#shortcuts-modal').waitFor();
  assert.equal((await focus('#shortcuts-modal')).inside, true, 'the focus moves into the dialog');
  const round = await tab_round('#shortcuts-modal', 6);
  assert.deepEqual(new Set(round), new Set(['shortcuts-close', 'sc-hotkey', 'sc-limit', 'sc-reset', 'sc-done']));
  await tab_round('#shortcuts-modal', 6, true);
  // Enter reaches the dialog's own button, never the one behind it.
  await page.focus('#sc-done');
  await page.keyboard.press('Enter');
  await page.locator('#shortcuts-modal').waitFor({ state: 'hidden' });
  assert.equal((await focus('body')).id, 'settings-edit-shortcuts', 'back where it was');
  assert.equal(await visible(page, '#shortcuts-modal'), false);

  // The confirm dialog: only Cancel and the red button.
  await page.click('text=Manage models');
  await page.focus('#model-cards [data-model-action="delete"]');
  await page.keyboard.press('Enter');
  await page.locator('#confirm-modal').waitFor();
  assert.deepEqual(await tab_round('#confirm-modal', 3), ['confirm-ok', 'confirm-cancel', 'confirm-ok']);
  assert.deepEqual(await tab_round('#confirm-modal', 2, true), ['confirm-cancel', 'confirm-ok']);
  // Nothing behind it takes the focus, even when asked directly.
  await page.evaluate(() => document.querySelector('.sidebar [data-page="home"]').focus());
  assert.equal((await focus('#confirm-modal')).inside, true);
  await page.keyboard.press('Escape');
  await page.locator('#confirm-modal').waitFor({ state: 'hidden' });
  const back = await page.evaluate(() => document.activeElement.dataset.modelAction);
  assert.equal(back, 'delete', 'back on the button that opened it');
  assert.equal((await fake.calls('delete_model')).length, 0);
  await context.close();
});

test('shortcuts dialog fills from the settings and writes back whole records', async () => {
  const { page, fake, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({ get_settings: { value: settings({ hotkey: 'bogus', max_recording_mins: 7, user_name: 'Ana' }) } }),
  });
  await page.locator('#app').waitFor();
  await page.click('.sidebar [data-page="settings"]');
  await page.click('#settings-edit-shortcuts');
  await page.locator('#shortcuts-modal').waitFor();
  const labels = await page.locator('#sc-hotkey option').allTextContents();
  // One entry for each key: `fn` and `right_control` are both Right Ctrl here.
  assert.deepEqual(labels, ['Right Ctrl', 'Right Super', 'Right Alt']);
  assert.equal(await page.inputValue('#sc-hotkey'), 'fn', 'unknown key shown as fn');
  assert.equal(await page.evaluate(() => document.getElementById('sc-limit').selectedIndex), -1);
  assert.equal(await text(page, '#sc-handsfree-key'), 'Right Ctrl');

  await page.selectOption('#sc-hotkey', 'right_option');
  await wait_calls(page, 'save_settings', 1);
  await page.waitForFunction(() => document.getElementById('sc-handsfree-key').textContent === 'Right Alt');
  await page.selectOption('#sc-limit', '5');
  await wait_calls(page, 'save_settings', 2);
  let saves = await fake.calls('save_settings');
  assert.deepEqual(saves[0].args.settings, settings({ hotkey: 'right_option', max_recording_mins: 7, user_name: 'Ana' }));
  assert.deepEqual(saves[1].args.settings, settings({ hotkey: 'right_option', max_recording_mins: 5, user_name: 'Ana' }));
  assert.equal(typeof saves[1].args.settings.max_recording_mins, 'number');
  // The page behind follows.
  assert.equal(await text(page, '#settings-max-recording'), '5 min');

  await page.click('#sc-reset');
  await wait_calls(page, 'save_settings', 3);
  saves = await fake.calls('save_settings');
  assert.deepEqual(saves[2].args.settings, settings({ hotkey: 'fn', max_recording_mins: 20, user_name: 'Ana' }));
  await page.waitForFunction(() => document.getElementById('sc-limit').value === '20');
  assert.equal(await page.inputValue('#sc-hotkey'), 'fn');

  // Escape closes it, from any control inside, and the focus goes back to
  // the button that opened it; so do the backdrop, the cross and Done.
  for (const inside of ['#sc-hotkey', '#sc-limit', '#sc-done']) {
    await page.focus(inside);
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#shortcuts-modal'), false, `Escape from ${inside}`);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-edit-shortcuts');
    await page.click('#settings-edit-shortcuts');
    assert.equal(await visible(page, '#shortcuts-modal'), true);
  }
  await page.mouse.click(5, 5);
  assert.equal(await visible(page, '#shortcuts-modal'), false);
  // Closed, Escape is not the dialog's any more: it opens nothing again.
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#shortcuts-modal'), false);
  for (const close of ['#shortcuts-close', '#sc-done']) {
    await page.click('#settings-edit-shortcuts');
    assert.equal(await page.getAttribute('#shortcuts-close', 'aria-label'), 'Close');
    await page.click(close);
    assert.equal(await visible(page, '#shortcuts-modal'), false);
  }
  await context.close();
});

test('a settings file holding either name of Right Ctrl shows its one entry and keeps it', async () => {
  for (const hotkey of ['fn', 'right_control']) {
    const { page, fake, context } = await open_main(env.browser, env.server.url, {
      handlers: base_handlers({ get_settings: { value: settings({ hotkey, max_recording_mins: 20 }) } }),
    });
    await page.locator('#app').waitFor();
    await page.click('.sidebar [data-page="settings"]');
    await page.click('#settings-edit-shortcuts');
    await page.locator('#shortcuts-modal').waitFor();
    assert.equal(await page.locator('#sc-hotkey option:checked').textContent(), 'Right Ctrl', hotkey);
    assert.equal(await text(page, '#sc-handsfree-key'), 'Right Ctrl', hotkey);
    // Changing the limit writes the key back as the file had it.
    await page.selectOption('#sc-limit', '5');
    await wait_calls(page, 'save_settings', 1);
    assert.equal((await fake.calls('save_settings'))[0].args.settings.hotkey, hotkey);
    await context.close();
  }
});

test('palettes follow the system appearance, also while the window is open', async () => {
  const { page, context } = await open_main(env.browser, env.server.url, { color_scheme: 'dark' });
  await page.locator('#app').waitFor();
  const colours = () =>
    page.evaluate(() => ({
      bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
      body: getComputedStyle(document.body).backgroundColor,
      panel: getComputedStyle(document.getElementById('content')).backgroundColor,
      accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
    }));
  assert.deepEqual(await colours(), { bg: '#141414', body: 'rgb(20, 20, 20)', panel: 'rgb(28, 28, 28)', accent: '#a58cf0' });
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(await colours(), { bg: '#f3f1ec', body: 'rgb(243, 241, 236)', panel: 'rgb(252, 251, 249)', accent: '#7c5cd6' });
  await context.close();
});

test('window focus refetches permissions and takes a changed model list', async () => {
  const { page, fake, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({ local_models: { value: models([]) } }),
  });
  await page.locator('#app').waitFor();
  assert.equal(await text(page, '#status-title'), 'Setup needed');
  await fake.set('local_models', { value: models(['base']) });
  await fake.set('get_permissions', { value: { accessibility: false, input_monitoring: true, microphone: true } });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await wait_calls(page, 'get_permissions', 2);
  await wait_calls(page, 'local_models', 2);
  await page.waitForFunction(() => document.getElementById('status-line').textContent === 'Grant permissions in Settings.');
  await page.click('.sidebar [data-page="settings"]');
  await page.waitForFunction(() => document.querySelector('#settings-permissions [data-kind="accessibility"] button')?.textContent === 'Grant');
  await context.close();
});

test('outside text is rendered inert: names, models, transcripts, errors, language codes', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const evil_models = models(['base']).map((m) => ({ ...m, name: `${m.name} ${evil}`, description: evil }));
  const { page, fake, context } = await open_main(env.browser, env.server.url, {
    clock: true,
    handlers: base_handlers({
      get_settings: { value: settings({ user_name: evil, stt_language: `<b>${evil}</b>`, onboarded: false }) },
      local_models: { value: evil_models },
      stop_test_recording: { value: { text: `said ${evil}`, audio_secs: 2, transcribe_ms: 900 } },
      set_launch_at_login: { error: evil },
    }),
  });
  await page.locator('#onboarding').waitFor();
  assert.equal(await page.inputValue('#ob-name'), evil);
  // Through the guide to the comparison, which names the user.
  await page.click('#ob-get-started');
  await page.locator('.ob-step[data-step="model"]').waitFor();
  assert.equal(await text(page, '#ob-model-name'), `Quillora Lite ${evil}`);
  assert.equal(await text(page, '#ob-model-desc'), `${evil} ~142 MB, downloaded once.`);
  await page.click('#ob-model-continue');
  await page.click('.ob-step[data-step="shortcut"] [data-guide="next"]');
  await page.locator('.ob-step[data-step="practice"]').waitFor();
  await fake.set('get_history', {
    value: [{ at: 1, words: 30, audio_secs: 12, latency_ms: 1, app: evil, provider: 'local', polished: false, text: evil }],
  });
  await fake.emit('history-changed', null);
  await wait_calls(page, 'get_history', 2);
  await page.fill('#ob-practice-text', 'hello');
  await page.click('#ob-practice-continue');
  await page.locator('.ob-step[data-step="nicejob"]').waitFor();
  assert.equal(await text(page, '#ob-voice-label'), `${evil}'s voice`);
  assert.equal(await page.locator('#onboarding img').count(), 0);
  await page.click('.ob-step[data-step="nicejob"] [data-guide="next"]');
  await page.click('#ob-savings-next');
  await page.locator('#app').waitFor();
  await page.click('.sidebar [data-page="settings"]');
  await page.click('#launch-switch');
  await page.waitForFunction((e) => document.getElementById('toast').textContent === e, evil);
  await page.click('text=Manage models');
  assert.match(await text(page, '#model-cards'), /Quillora Lite <img src=x onerror="window.__pwned=1">/);
  await page.click('#test-button');
  await wait_calls(page, 'start_test_recording');
  await page.click('#test-button');
  await page.waitForFunction(() => document.querySelector('#test-result .result-text'));
  assert.equal(await text(page, '#test-result .result-text'), `said ${evil}`);
  await page.click('.sidebar [data-page="settings"]');
  const option = await page.locator('#language-select option').last().textContent();
  assert.equal(option, `<b>${evil}</b>`);
  assert.equal(await page.locator('#app img, #onboarding img, #toast img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});

test('without a tray icon the sidebar offers Quit, which runs the tray\'s Quit', async () => {
  const { page, fake, context, errors } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({ tray_shown: { value: false }, tray_action: { value: null } }),
  });
  await page.locator('#app').waitFor();
  await page.locator('#quit-app').waitFor();
  assert.equal(await text(page, '#quit-app'), 'Quit Quillora');
  // A tray that appears takes it away; one that goes brings it back.
  await fake.emit('tray-shown', true);
  assert.equal(await visible(page, '#quit-app'), false);
  await fake.emit('tray-shown', false);
  assert.equal(await visible(page, '#quit-app'), true);
  await page.click('#quit-app');
  await wait_calls(page, 'tray_action');
  assert.deepEqual((await fake.calls('tray_action')).map((e) => e.args), [{ id: 'quit' }]);
  assert.deepEqual(errors, []);
  await context.close();

  // The guide and a failed start-up offer it too.
  for (const over of [
    { get_settings: { value: settings({ onboarded: false }) } },
    { get_history: { error: 'history.json: permission denied' } },
  ]) {
    const opened = await open_main(env.browser, env.server.url, {
      handlers: base_handlers({ tray_shown: { value: false }, tray_action: { value: null }, ...over }),
    });
    const button = over.get_history ? '#startup-quit-app' : '#ob-quit-app';
    await opened.page.locator(button).waitFor();
    await opened.page.click(button);
    await wait_calls(opened.page, 'tray_action');
    assert.deepEqual((await opened.fake.calls('tray_action')).map((e) => e.args), [{ id: 'quit' }], button);
    await opened.context.close();
  }

  // With a tray, or with no answer, the window keeps to its own buttons.
  for (const answer of [{ value: true }, { error: 'Command tray_shown not found' }]) {
    const opened = await open_main(env.browser, env.server.url, { handlers: base_handlers({ tray_shown: answer }) });
    await opened.page.locator('#app').waitFor();
    await wait_calls(opened.page, 'tray_shown');
    await opened.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    for (const id of ['#quit-app', '#ob-quit-app', '#startup-quit-app'])
      assert.equal(await visible(opened.page, id), false, `${id} ${JSON.stringify(answer)}`);
    await opened.context.close();
  }
});
