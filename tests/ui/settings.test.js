// The Settings page: each tab's controls and what they save.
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

const txt = (page, sel) => page.locator(sel).innerText();
const USER = { id: 'u1', email: 'ana@example.com', name: 'Ana Roy', avatar_url: '', created_at: '' };

async function open_settings(options) {
  const opened = await open_main(env.browser, env.server.url, options);
  await opened.page.locator('#app').waitFor();
  await opened.page.click('.sidebar [data-page="settings"]');
  return opened;
}

const last_saved = async (fake) => (await fake.calls('save_settings')).at(-1)?.args.settings;

test('General: engine choice, signed out and signed in', async () => {
  // Signed out: choosing the cloud saves quietly and shows the notice.
  // The clock stands still so a toast cannot time out before it is read.
  let { page, fake, context } = await open_settings({ clock: true });
  assert.equal(await page.locator('#engine-local.selected').count(), 1);
  await page.click('#engine-cloud');
  await wait_calls(page, 'save_settings');
  assert.equal((await last_saved(fake)).stt_provider, 'sarvam');
  assert.equal(await toast(page), null, 'quiet while nobody is signed in');
  assert.equal(await txt(page, '#engine-signin-notice'), 'Sign in to use Quillora Ultra.');
  assert.equal(await page.locator('#engine-cloud-block').isVisible(), false);
  assert.equal(await page.locator('#engine-local-block').isVisible(), false);
  await page.click('[data-settings-tab="privacy"]');
  assert.match(await txt(page, '#privacy-facts'), /^Audio never leaves this computer\. Speech is transcribed on-device\./);
  await page.click('[data-settings-tab="general"]');
  await page.click('#engine-local');
  await wait_calls(page, 'save_settings', 2);
  assert.equal((await last_saved(fake)).stt_provider, 'local');
  assert.deepEqual(await toast(page), { text: 'Saved', error: false });
  await context.close();

  // Signed in: the provider select and its description; the facts name the service.
  ({ page, fake, context } = await open_settings({
    clock: true,
    handlers: base_handlers({ auth_status: { value: { configured: true, user: USER } } }),
  }));
  await page.click('#engine-cloud');
  await wait_calls(page, 'save_settings');
  assert.deepEqual(await toast(page), { text: 'Saved', error: false });
  assert.equal(await page.locator('#engine-cloud-block').isVisible(), true);
  assert.equal(await page.locator('#engine-signin-notice').isVisible(), false);
  assert.deepEqual(await page.locator('#provider-select option').allTextContents(), ['Quillora Ultra']);
  assert.equal(await page.inputValue('#provider-select'), 'sarvam');
  assert.equal(
    await txt(page, '#provider-desc'),
    'Multilingual cloud speech: Hindi, Marathi, Tamil, Telugu, Bengali, Gujarati, Kannada, Malayalam, Punjabi, Odia, Urdu, Assamese and English, including mixed speech like Hinglish.',
  );
  await page.click('[data-settings-tab="privacy"]');
  const facts = await page.locator('#privacy-facts li').allInnerTexts();
  assert.deepEqual(facts, [
    'Audio is sent to Quillora Ultra to be transcribed. This app keeps no recordings.',
    'Dictation text is saved on this computer for your history and Insights.',
    'No analytics are sent.',
  ]);
  await context.close();
});

test('General: model select, hints, language select', async () => {
  const { page, fake, context } = await open_settings({
    handlers: base_handlers({ get_settings: { value: settings({ stt_language: 'xx' }) } }),
  });
  assert.deepEqual(await page.locator('#model-select option').allTextContents(), [
    'Automatic (Quillora Lite)',
    'Quillora Lite',
    'Quillora Pro · not downloaded',
  ]);
  assert.equal(await page.inputValue('#model-select'), 'auto');
  assert.equal(await txt(page, '#model-hint'), 'Quillora Lite is downloaded and ready. Runs entirely on this computer.');
  await page.selectOption('#model-select', 'small');
  await wait_calls(page, 'save_settings');
  assert.equal((await last_saved(fake)).local_model, 'small');
  assert.equal(await txt(page, '#model-hint'), "Quillora Pro isn't downloaded yet. Download it in Models.");

  // 24 languages plus the stored unknown code, once, over many redraws.
  const options = await page.locator('#language-select option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  assert.equal(options.length, 25);
  assert.deepEqual(options[0], ['', 'Auto-detect']);
  assert.deepEqual(options[23], ['ar', 'Arabic']);
  assert.deepEqual(options[24], ['xx', 'xx']);
  assert.equal(await page.inputValue('#language-select'), 'xx');
  await page.selectOption('#model-select', 'base');
  await page.selectOption('#model-select', 'auto');
  await wait_calls(page, 'save_settings', 3);
  assert.equal(await page.locator('#language-select option').count(), 25);
  await page.selectOption('#language-select', 'mr');
  await wait_calls(page, 'save_settings', 4);
  assert.equal((await last_saved(fake)).stt_language, 'mr');
  assert.equal(await page.locator('#language-select option').count(), 25);

  await page.selectOption('#model-select', 'small');
  await page.click('#model-hint a');
  assert.equal(await page.evaluate(() => !document.getElementById('page-models').hidden), true);
  await context.close();
});

test('General: shortcut summary, name field and launch at login', async () => {
  const { page, fake, context } = await open_settings({
    clock: true,
    handlers: base_handlers({
      get_settings: { value: settings({ user_name: 'Ana', hotkey: 'right_command', max_recording_mins: 30 }) },
      get_launch_at_login: { value: true },
    }),
  });
  const summary = await page.locator('.summary-row').allInnerTexts();
  assert.deepEqual(
    summary.map((s) => s.replace(/\s+/g, ' ')),
    ['Push to talk Right Super', 'Hands-free Double-tap Right Super', 'Maximum recording 30 min'],
  );
  assert.equal(await page.isChecked('#launch-switch'), true);

  // Typing saves nothing until Enter or leaving the field; a redraw keeps the typed text.
  assert.equal(await page.inputValue('#settings-name'), 'Ana');
  await page.fill('#settings-name', '  Bea  ');
  await page.evaluate(() => window.__fake.emit('history-changed', null));
  await wait_calls(page, 'get_history', 2);
  assert.equal((await fake.calls('save_settings')).length, 0);
  assert.equal(await page.inputValue('#settings-name'), '  Bea  ');
  await page.press('#settings-name', 'Enter');
  await wait_calls(page, 'save_settings');
  assert.equal((await last_saved(fake)).user_name, 'Bea');
  await page.fill('#settings-name', 'Cy');
  await page.click('.card-title >> text=Your name');
  await wait_calls(page, 'save_settings', 2);
  assert.equal((await last_saved(fake)).user_name, 'Cy');
  assert.equal((await fake.calls('save_settings')).length, 2, 'one save per commit');

  // Launch at login: a toast per position; a failure puts the switch back.
  await page.click('#launch-switch');
  await wait_calls(page, 'set_launch_at_login');
  assert.deepEqual((await fake.calls('set_launch_at_login'))[0].args, { enabled: false });
  await page.waitForFunction(() => document.getElementById('toast').textContent === "Won't start at login");
  await page.click('#launch-switch');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Will start at login');
  await fake.set('set_launch_at_login', { error: 'Could not write the autostart file.' });
  await page.click('#launch-switch');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Could not write the autostart file.');
  assert.equal(await page.isChecked('#launch-switch'), true);
  assert.equal((await fake.calls('save_settings')).length, 2, 'launch at login is not a setting');
  await context.close();
});

test('General: how the hotkey arrives where the desktop hides keys', async () => {
  // X11: nothing to say.
  let { page, context } = await open_settings();
  await page.locator('#settings-max-recording').waitFor();
  await wait_calls(page, 'get_hotkey_route');
  assert.equal(await page.locator('#settings-hotkey-route').isVisible(), false);
  await context.close();

  // The shortcut portal: the chord that stands for the chosen key, and what
  // the portal cannot do.
  ({ page, context } = await open_settings({
    handlers: base_handlers({
      get_settings: { value: settings({ hotkey: 'right_option' }) },
      get_hotkey_route: {
        value: { route: 'portal', press_only: false, program: 'quillora-hotkey', chords: ['Ctrl+Alt+J', 'Ctrl+Alt+K', 'Ctrl+Alt+H', 'Ctrl+Alt+J'] },
      },
    }),
  }));
  await page.locator('#settings-hotkey-route').waitFor();
  assert.equal(
    await txt(page, '#settings-hotkey-route'),
    'On this desktop, hold Ctrl+Alt+H. Its shortcut settings take no single modifier key, and can change this chord. ' +
      'Pressing another key while holding it does not cancel here. For the key itself, chords that cancel included, ' +
      'add yourself to the input group and log in again.',
  );
  await context.close();

  // The compositor's bindings, running the program the app names.
  ({ page, context } = await open_settings({
    handlers: base_handlers({
      get_hotkey_route: { value: { route: 'command', press_only: false, program: '/opt/q/quillora-hotkey', chords: ['', '', '', ''] } },
    }),
  }));
  await page.locator('#settings-hotkey-route').waitFor();
  assert.equal(
    await txt(page, '#settings-hotkey-route'),
    'This desktop does not pass keys to Quillora. Bind the hotkey in your compositor to run ' +
      '"/opt/q/quillora-hotkey press" when it goes down and "/opt/q/quillora-hotkey release" when it comes up (see ' +
      'the README). Pressing another key while holding it does not cancel here. For the key itself, chords that ' +
      'cancel included, add yourself to the input group and log in again.',
  );
  await context.close();
});

test('General: permission rows, Check and Grant, in the words of the guide on Linux', async () => {
  const { page, fake, context } = await open_settings({
    clock: true,
    handlers: base_handlers({
      get_permissions: { value: { accessibility: false, input_monitoring: true, microphone: false } },
      request_microphone: { value: false },
    }),
  });
  await page.waitForFunction(() => document.querySelectorAll('#settings-permissions .perm-row').length === 3);
  const rows = () => page.locator('#settings-permissions .perm-row').allInnerTexts();
  assert.deepEqual((await rows()).map((r) => r.replace(/\s+/g, ' ')), [
    "Use your microphone — Only while you hold the key. Check",
    "Paste text anywhere — Types your words into the app you're using. Grant",
    'Can hear your shortcut — Notices when you hold the dictation key. ✓',
  ]);
  // No Mac permission names, and the System Settings hint is left out.
  assert.doesNotMatch((await rows()).join(' '), /Accessibility|Input Monitoring|Granted/);
  assert.equal(await page.locator('[data-settings-pane="general"] [data-macos-only]').isVisible(), false);
  const fetches = (await fake.calls('get_permissions')).length;
  await page.click('#settings-permissions [data-permission="microphone"]');
  await wait_calls(page, 'request_microphone');
  await page.clock.runFor(1499);
  assert.equal((await fake.calls('get_permissions')).length, fetches);
  await page.clock.runFor(1);
  await wait_calls(page, 'get_permissions', fetches + 1);
  await page.waitForFunction(() => document.querySelector('#settings-permissions [data-kind="microphone"] button')?.textContent === 'Grant');

  await fake.set('get_permissions', { value: { accessibility: true, input_monitoring: true, microphone: true } });
  await page.click('#settings-permissions [data-permission="accessibility"]');
  await wait_calls(page, 'request_permission');
  assert.deepEqual((await fake.calls('request_permission'))[0].args, { kind: 'accessibility' });
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.querySelectorAll('#settings-permissions .badge').length === 3);
  assert.deepEqual((await rows()).map((r) => r.replace(/\s+/g, ' ').split(' — ')[0]), [
    'Can use your microphone',
    'Can paste text anywhere',
    'Can hear your shortcut',
  ]);
  assert.equal(await txt(page, '#status-title'), 'Ready to dictate');
  await context.close();
});

test('General: on a Mac the permission rows keep the system\'s names', async () => {
  const { page, context } = await open_settings({
    handlers: base_handlers({
      platform_name: { value: 'macos' },
      get_permissions: { value: { accessibility: true, input_monitoring: false, microphone: true } },
    }),
  });
  await page.waitForFunction(() => document.querySelectorAll('#settings-permissions .perm-row').length === 3);
  const rows = await page.locator('#settings-permissions .perm-row').allInnerTexts();
  assert.deepEqual(rows.map((r) => r.replace(/\s+/g, ' ')), [
    'Microphone — audio recording Granted',
    'Accessibility — text injection Granted',
    'Input Monitoring — global hotkey Grant',
  ]);
  await context.close();
});

// A Wayland desktop's facts for the cards (get_permissions' `cards`).
const wayland_cards = (accessibility, input_monitoring, desktop = '') => ({
  desktop,
  program: 'quillora-hotkey',
  accessibility: { keys: 'virtual_keyboard', missing: 'nothing', consent: 'not_asked', focus_named: true, ...accessibility },
  input_monitoring: { heard: 'nothing', chord: '', ...input_monitoring },
});

test('General: on a Wayland desktop a missing permission says what and how', async () => {
  // Sway, no binding has run yet; the paste facts are stale (a granted row
  // shows no fix).
  const { page, context } = await open_settings({
    handlers: base_handlers({
      get_permissions: {
        value: {
          accessibility: true,
          input_monitoring: false,
          microphone: true,
          cards: wayland_cards({ missing: 'clipboard' }, { heard: 'nothing' }, 'sway'),
        },
      },
    }),
  });
  await page.waitForFunction(() => document.querySelectorAll('#settings-permissions .perm-row').length === 3);
  const rows = () => page.locator('#settings-permissions .perm-row').allInnerTexts();
  await page.waitForFunction(() => document.querySelector('#settings-permissions .perm-how'));
  assert.deepEqual((await rows()).map((r) => r.replace(/\s+/g, ' ')), [
    'Can use your microphone — Only while you hold the key. ✓',
    "Can paste text anywhere — Types your words into the app you're using. Presses Ctrl+V with your desktop's virtual keyboard. ✓",
    'Hear your shortcut — Notices when you hold the dictation key. Hears no key yet. Wayland keeps your keys from ' +
      'other apps. Either add yourself to the input group and log in again (sudo usermod -aG input $USER; Quillora ' +
      'then reads your keyboards, and could see every key you press), or add to your Sway config: "bindsym ' +
      '--no-repeat Control_R exec quillora-hotkey press" and "bindsym --release Control_R exec quillora-hotkey ' +
      'release", then reload Sway. Grant',
  ]);
  await context.close();
});

test('General: a Wayland desktop names each mechanism, and only what needs the user is Setup needed', async () => {
  // GNOME before its first dictation: the remote-control prompt is still to
  // come (no fault), and no shortcut has reached the app yet (a fault).
  const paste_via = "Presses Ctrl+V through your desktop's remote control.";
  const asks =
    "Quillora presses Ctrl+V through your desktop's remote-control prompt, which asks once. Click Allow and allow " +
    'the remote-control prompt (tick "Remember" where it offers it).';
  const toggle = 'quillora-hotkey toggle';
  const { page, fake, context } = await open_settings({
    clock: true,
    handlers: base_handlers({
      get_permissions: {
        value: {
          accessibility: false,
          input_monitoring: false,
          microphone: true,
          cards: wayland_cards({ keys: 'remote_control', missing: 'consent' }, { heard: 'nothing' }, 'gnome'),
          needs_action: { accessibility: false, input_monitoring: true },
        },
      },
    }),
  });
  await page.waitForFunction(() => document.querySelectorAll('#settings-permissions .perm-via').length === 2);
  const rows = () => page.locator('#settings-permissions .perm-row').allInnerTexts();
  assert.deepEqual((await rows()).map((r) => r.replace(/\s+/g, ' ')), [
    'Can use your microphone — Only while you hold the key. ✓',
    `Paste text anywhere — Types your words into the app you're using. ${paste_via} ${asks} Grant`,
    'Hear your shortcut — Notices when you hold the dictation key. Hears no key yet. In Settings → Keyboard → View ' +
      'and Customize Shortcuts → Custom Shortcuts, add a shortcut named Quillora with the command ' +
      `"${toggle}" and a key such as Ctrl+Alt+J. Each press then starts or ends hands-free dictation. To hold the key ` +
      'while you talk, add yourself to the input group instead (sudo usermod -aG input $USER) and log in again. Grant',
  ]);
  assert.equal(await txt(page, '#status-title'), 'Setup needed');
  assert.equal(await txt(page, '#status-line'), 'Grant permissions in Settings.');

  // The shortcut arrived: the hotkey card says how it hears the key, and the
  // prompt still to come keeps nothing from dictating.
  const heard = `Hears your shortcut running "${toggle}": each press starts or ends hands-free dictation.`;
  await fake.set('get_permissions', {
    value: {
      accessibility: false,
      input_monitoring: true,
      microphone: true,
      cards: wayland_cards({ keys: 'remote_control', missing: 'consent' }, { heard: 'commands' }, 'gnome'),
      needs_action: { accessibility: false, input_monitoring: false },
    },
  });
  await page.click('#settings-permissions [data-permission="accessibility"]');
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.querySelectorAll('#settings-permissions .badge').length === 2);
  assert.deepEqual((await rows()).map((r) => r.replace(/\s+/g, ' '))[2], `Can hear your shortcut — Notices when you hold the dictation key. ${heard} ✓`);
  assert.equal(await txt(page, '#status-title'), 'Ready to dictate');

  // A refused prompt is the user's to fix.
  await fake.set('get_permissions', {
    value: {
      accessibility: false,
      input_monitoring: true,
      microphone: true,
      cards: wayland_cards({ keys: 'remote_control', missing: 'consent', consent: 'refused' }, { heard: 'commands' }, 'gnome'),
      needs_action: { accessibility: true, input_monitoring: false },
    },
  });
  await page.click('#settings-permissions [data-permission="accessibility"]');
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.getElementById('status-title').textContent === 'Setup needed');
  assert.equal(
    (await rows()).map((r) => r.replace(/\s+/g, ' '))[1],
    `Paste text anywhere — Types your words into the app you're using. ${paste_via} Quillora presses Ctrl+V ` +
      "through your desktop's remote-control prompt, which was refused: your words stay on the clipboard for you to " +
      'paste. Click Allow and allow the remote-control prompt. Grant',
  );
  await context.close();
});

test('Privacy: history switch, facts and the history count', async () => {
  const one = { at: 1, words: 3, audio_secs: 2, latency_ms: 100, app: 'Mail', provider: 'local', polished: false, dictionary_fixes: 0, text: 'a b c' };
  const rows = [
    [[], 'Nothing stored yet.', true],
    [[one], '1 dictation stored on this computer.', false],
    [Array.from({ length: 1234 }, (_, i) => ({ ...one, at: i + 1 })), '1,234 dictations stored on this computer.', false],
  ];
  for (const [history, want, disabled] of rows) {
    const { page, fake, context } = await open_settings({ handlers: base_handlers({ get_history: { value: history } }) });
    await page.click('[data-settings-tab="privacy"]');
    assert.equal(await txt(page, '#history-count'), want);
    assert.equal(await page.isDisabled('#clear-history'), disabled);
    if (history.length === 1) {
      assert.equal(await page.isChecked('#save-history-switch'), true);
      await page.click('#save-history-switch');
      await wait_calls(page, 'save_settings');
      assert.equal((await last_saved(fake)).save_history, false);
      assert.deepEqual(await page.locator('#privacy-facts li').allInnerTexts(), [
        'Audio never leaves this computer. Speech is transcribed on-device.',
        "Only word counts and timings are saved; the text isn't stored.",
        'No analytics or usage data is sent anywhere.',
      ]);
      // The count follows the history refresh.
      await fake.set('get_history', { value: [] });
      await fake.emit('history-changed', null);
      await page.waitForFunction(() => document.getElementById('history-count').textContent === 'Nothing stored yet.');
    }
    await context.close();
  }
});

test('About: version, data folder and the how-to line; tabs stay chosen', async () => {
  const { page, fake, context } = await open_settings();
  await page.click('[data-settings-tab="about"]');
  assert.equal(await txt(page, '#about-version'), 'Quillora v1.2.3');
  assert.equal(await txt(page, '#about-howto'), 'Hold Right Ctrl and speak; double-tap for hands-free.');
  assert.match(await txt(page, '#data-folder'), /\/home\/u\/\.local\/share\/com\.vantorel\.app\s+Settings, dictation history and downloaded models\./);
  await page.click('#data-folder');
  await wait_calls(page, 'reveal_data_folder');
  // The chosen tab survives a visit to another page.
  await page.click('.sidebar [data-page="home"]');
  await page.click('.sidebar [data-page="settings"]');
  assert.equal(await page.locator('[data-settings-pane="about"]').isVisible(), true);
  assert.equal(await page.locator('[data-settings-pane="general"]').isVisible(), false);
  assert.equal((await fake.calls('reveal_data_folder')).length, 1, 'one click, one reveal');
  await context.close();
});
