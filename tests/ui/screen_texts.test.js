// The fixed texts of the main window, each checked where a user sees it: the
// screen that shows it is brought up, and the text must be the whole text of
// an element shown there (or the placeholder, label or tooltip of one, or an
// option of a shown list). A text hidden on this platform does not count, and
// a short text such as "›" or "No" has to be an element's text of its own.
// Texts that other page tests already compare on screen are left to them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { use_pages, open_main, base_handlers, settings, models, wait_calls, record } from './harness.js';

const env = use_pages();

// What the page shows now: each shown element's own text and whole text,
// with spaces squashed, the placeholder, aria-label and title of shown
// elements, and the options of shown lists.
function shown_texts(page) {
  return page.evaluate(() => {
    const squash = (s) => s.replace(/\s+/g, ' ').trim();
    const out = new Set();
    const shown = (el) => el.checkVisibility({ visibilityProperty: true, checkVisibilityCSS: true });
    for (const el of document.body.querySelectorAll('*')) {
      if (!shown(el)) continue;
      const own = squash([...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.data).join(''));
      if (own) out.add(own);
      const whole = squash(el.innerText ?? '');
      if (whole) out.add(whole);
      for (const attr of ['placeholder', 'aria-label', 'title']) {
        const v = el.getAttribute(attr);
        if (v) out.add(squash(v));
      }
      if (el instanceof HTMLSelectElement) for (const o of el.options) out.add(squash(o.text));
    }
    return [...out];
  });
}

async function expect_shown(page, texts, where) {
  const seen = new Set(await shown_texts(page));
  assert.deepEqual(
    texts.filter((t) => !seen.has(t)),
    [],
    `not shown on ${where}`,
  );
}

const step_shown = (page, name) =>
  page.waitForFunction((n) => document.querySelector('#onboarding .ob-step:not([hidden])')?.dataset.step === n, name);


test('the first-run guide on Linux, step by step', async () => {
  const { page, fake, context } = await open_main(env.browser, env.server.url, {
    clock: true,
    handlers: base_handlers({
      get_settings: { value: settings({ onboarded: false, user_name: 'Ana' }) },
      local_models: { value: models([]) },
      machine_info: { value: { ram_gb: 8 } },
      get_permissions: { value: { accessibility: false, input_monitoring: false, microphone: false } },
      request_microphone: { pending: true },
      auth_status: { value: { configured: true, user: null } },
      download_model: { pending: true },
    }),
  });
  await step_shown(page, 'welcome');
  await expect_shown(
    page,
    [
      'Permissions', 'Set up', 'Learn', 'Personalize', 'Account', '›', 'Quillora', "Let's get you started",
      'Accurate voice-to-text, everywhere you work.', 'What should we call you?', 'Your first name', 'Get started',
      "Free and private. You'll sign in with Google at the end.", 'Works wherever you do.', 'wherever',
      "I'll leave around 11 from my place. Want me to pick you up?", '✉︎', '💬', '✎', '⌘', '≡', '◎',
    ],
    'the welcome step',
  );

  await page.click('#ob-get-started');
  await step_shown(page, 'permissions');
  await expect_shown(
    page,
    [
      '← Back', 'Thanks for trusting us, we value your privacy',
      'Three permissions let dictation work in every app. Nothing is recorded unless you hold the key.',
      'Use your microphone', 'Only while you hold the key.', 'Paste text anywhere',
      "Types your words into the app you're using.", 'Hear your shortcut', 'Notices when you hold the dictation key.',
      'Allow', 'Continue',
    ],
    'the permission step, nothing granted',
  );
  await page.click('#perm-cards [data-kind="microphone"] button');
  await expect_shown(page, ['Listening…'], 'the permission step, asking for the microphone');
  await fake.resolve('request_microphone', false);
  await page.waitForFunction(() => document.querySelector('#perm-cards [data-kind="microphone"] button')?.textContent === 'Try again');
  await expect_shown(page, ['Try again'], 'the permission step after a refusal');
  await fake.set('get_permissions', { value: { accessibility: true, input_monitoring: true, microphone: true } });
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.querySelectorAll('#perm-cards .check').length === 3);
  await expect_shown(
    page,
    ['Can use your microphone', 'Can paste text anywhere', 'Can hear your shortcut', '✓'],
    'the permission step, all granted',
  );

  await page.click('.ob-step[data-step="permissions"] [data-guide="next"]');
  await step_shown(page, 'model');
  await expect_shown(
    page,
    [
      'Download your free speech model',
      'Quillora Lite runs on this computer, so your voice never leaves it. Download it once, then it works offline.',
      'Quillora Pro', 'More accurate. ~466 MB, downloaded once.', 'Download Quillora Pro (~466 MB)', 'Skip for now',
      'Continue',
    ],
    'the model step',
  );
  await page.click('#ob-model-action button');
  await expect_shown(page, ['Downloading Quillora Pro… 0%'], 'the model step while downloading');
  const lines = [
    'Your voice is four times faster than your fingers.',
    "Bolo, likho mat. Speak it, don't type it.",
    'Ideas move at the speed of speech.',
    'Less typing. More thinking.',
    'Hindi, Hinglish or English: just talk.',
    'Give your keyboard the day off.',
    'Say it once. Quillora writes it down.',
  ];
  for (const line of lines) {
    await expect_shown(page, [line], 'the rotating lines');
    await page.clock.runFor(3800);
  }
  await fake.set('local_models', { value: models(['small']) });
  await fake.resolve('download_model', null);
  await page.waitForFunction(() => document.querySelector('#ob-model-action b')?.textContent === 'Downloaded and ready.');
  await expect_shown(page, ['Downloaded and ready.', '✓', 'Model downloaded'], 'the model step, downloaded');

  await page.click('#ob-model-continue');
  await step_shown(page, 'shortcut');
  await expect_shown(
    page,
    [
      'Test your dictation shortcut', 'Hold Right Ctrl while you speak. Quillora turns your voice into text.',
      'Right Ctrl', 'Does the key turn purple while you press it?', 'Ctrl', 'control', '✎ Edit shortcut', 'No', 'Yes',
    ],
    'the shortcut step',
  );
  await page.click('#ob-shortcut-no');
  await expect_shown(
    page,
    ['If nothing happens, quit and reopen the app, or choose another key with ✎ Edit shortcut.'],
    'the shortcut help on Linux',
  );
  const seen = new Set(await shown_texts(page));
  assert.equal(seen.has('Do Nothing'), false, 'the macOS help is hidden on Linux');
  assert.equal(seen.has('Input Monitoring'), false, 'the macOS help is hidden on Linux');

  await page.click('.ob-step[data-step="shortcut"] [data-guide="next"]');
  await step_shown(page, 'practice');
  await expect_shown(
    page,
    [
      'Skip', 'Write a message hands free', 'hands free',
      'Click into the message, hold Right Ctrl, say something, then let go.', 'New message', 'To:', 'Subject:',
      'Weekend plan', '↻ Try again', 'Continue',
    ],
    'the practice step',
  );
  await fake.set('get_history', { value: [record(30, 12)] });
  await fake.emit('history-changed', null);
  await wait_calls(page, 'get_history', 2);
  await page.fill('#ob-practice-text', 'Hey Alex');
  await page.click('#ob-practice-continue');
  await step_shown(page, 'nicejob');
  await expect_shown(
    page,
    [
      'Nice job!', 'You just spoke', 'Average typing speed', '40 words/min', "Ana's voice", '150 words/min', '3.8×',
      'faster!', '3.8× faster!', 'than the average typing speed', 'Continue',
    ],
    'the comparison step',
  );

  await page.click('.ob-step[data-step="nicejob"] [data-guide="next"]');
  await step_shown(page, 'savings');
  await expect_shown(
    page,
    [
      'With Quillora you could save', '21 hours a week!', 'a week!', 'Typing time a day', '4 hours',
      'Based on your 150 words/min against typing at 40.', 'Continue',
    ],
    'the savings step',
  );
  await page.evaluate(() => {
    const el = document.getElementById('ob-typing-hours');
    el.value = '1';
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await expect_shown(page, ['1 hour', '5 hours a week!'], 'the savings step at one hour a day');
  await page.click('#ob-savings-next');
  await step_shown(page, 'signin');
  await expect_shown(
    page,
    ['Create your account', 'Keep your profile with you, on every computer.', 'One account, every computer.'],
    'the sign-in step on Linux',
  );
  await context.close();
});

test('on the Mac: key names, the System Settings hints and the Mac wording', async () => {
  const { page, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({
      platform_name: { value: 'macos' },
      get_settings: { value: settings({ onboarded: false }) },
      auth_status: { value: { configured: true, user: null } },
    }),
  });
  await step_shown(page, 'welcome');
  await page.click('#ob-get-started');
  await step_shown(page, 'model');
  await page.click('#ob-model-continue');
  await step_shown(page, 'shortcut');
  // key, its label in the dialog, short form, key cap symbol and name
  const keys = [
    ['right_command', 'Right Command (⌘)', 'Right ⌘', '⌘', 'command'],
    ['right_option', 'Right Option (⌥)', 'Right ⌥', '⌥', 'option'],
    ['right_control', 'Right Control (⌃)', 'Right ⌃', '⌃', 'control'],
    ['fn', 'Fn (🌐)', 'fn', 'fn', 'function'],
  ];
  await page.click('#ob-edit-shortcut');
  for (const [id, label, short, symbol, name] of keys) {
    await page.selectOption('#sc-hotkey', id);
    await page.waitForFunction((s) => document.getElementById('sc-handsfree-key').textContent === s, short);
    await expect_shown(page, [label, short, `Double tap ${short}`], `the shortcuts dialog, ${id}`);
    await page.click('#sc-done');
    await expect_shown(
      page,
      [symbol, name, `Hold ${short} while you speak. Quillora turns your voice into text.`],
      `the shortcut step, ${id}`,
    );
    await page.click('#ob-edit-shortcut');
  }
  await page.click('#sc-done');
  await page.click('.ob-step[data-step="shortcut"] [data-guide="next"]');
  await page.click('#ob-practice-skip');
  await page.click('#ob-savings-next');
  await step_shown(page, 'signin');
  await expect_shown(
    page,
    ['Keep your profile with you, on every Mac.', 'One account, every Mac.'],
    'the sign-in step on the Mac',
  );
  await context.close();

  const app = await open_main(env.browser, env.server.url, { handlers: base_handlers({ platform_name: { value: 'macos' } }) });
  await app.page.locator('#app').waitFor();
  await app.page.click('.sidebar [data-page="settings"]');
  await expect_shown(
    app.page,
    ['System Settings → Privacy & Security. After granting Input Monitoring or Accessibility, quit and reopen the app.'],
    'the Settings page on the Mac',
  );
  await app.context.close();
});

test('the shortcuts dialog on Linux', async () => {
  const { page, context } = await open_main(env.browser, env.server.url);
  await page.locator('#app').waitFor();
  await page.click('.sidebar [data-page="settings"]');
  await page.click('#settings-edit-shortcuts');
  await page.locator('#shortcuts-modal').waitFor();
  await expect_shown(
    page,
    [
      'Shortcuts', 'Choose how you start dictating.', 'Close', 'Push to talk', 'Hold to say something short',
      'Right Ctrl', 'Right Super', 'Right Alt', 'Hands-free mode',
      'Double-tap to start, tap again to stop', 'Double tap Right Ctrl', 'Maximum recording',
      'Stops and pastes on its own', '1 minute', '5 minutes', '10 minutes', '20 minutes', '30 minutes', '60 minutes',
      'Reset to default', 'Done',
    ],
    'the shortcuts dialog',
  );
  const seen = new Set(await shown_texts(page));
  assert.equal(seen.has('Fn (🌐)'), false, 'Mac key names are not offered on Linux');
  await page.selectOption('#sc-hotkey', 'right_option');
  await expect_shown(page, ['Saved', 'Double tap Right Alt'], 'the shortcuts dialog after a change');
  await context.close();
});

test('Settings: engine, language, shortcuts, launch, name, privacy and About', async () => {
  const { page, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({
      get_settings: { value: settings({ stt_provider: 'sarvam', user_name: 'Ada' }) },
      auth_status: { value: { configured: true, user: { id: 'u', email: 'ada@example.com', name: 'Ada', avatar_url: '', created_at: '' } } },
    }),
  });
  await page.locator('#app').waitFor();
  await page.click('.sidebar [data-page="settings"]');
  await expect_shown(
    page,
    [
      'Settings', 'General', 'Account', 'Privacy', 'About', 'Transcription engine', 'On this computer',
      'Quillora Lite and Pro. Free, private, works offline.', 'Quillora Ultra',
      'Multilingual: 12 Indian languages, English and Hinglish.', 'Provider', 'Language', 'Auto-detect', 'English',
      'Hindi', 'Spanish', 'French', 'German', 'Portuguese', 'Italian', 'Dutch', 'Russian', 'Japanese', 'Korean',
      'Chinese', 'Arabic', 'Auto-detect handles mixed speech such as Hinglish; pinning a language improves accuracy.',
      'Shortcuts', 'Hold to talk; double-tap for hands-free.', 'Edit', 'Push to talk', 'Hands-free',
      'Double-tap Right Ctrl', 'Maximum recording', '20 min', 'Launch at login', 'Start Quillora when you log in.',
      'Your name', 'Used for the greeting on the Dictation page.', 'Your first name', 'Permissions',
    ],
    'the General tab with the cloud engine',
  );
  await page.click('[data-settings-tab="privacy"]');
  await expect_shown(
    page,
    [
      'Save transcript text in history', "Off: counts and timings are kept for Insights, the text isn't.",
      'Where your words go', 'Dictation history', 'Nothing stored yet.', 'Clear history',
    ],
    'the Privacy tab',
  );
  await page.click('[data-settings-tab="about"]');
  await expect_shown(
    page,
    [
      'Software Update', 'Version', 'Quillora v1.2.3', 'Data folder', '/home/u/.local/share/com.vantorel.app',
      'Settings, dictation history and downloaded models.', '↗', 'How to dictate',
      'Hold Right Ctrl and speak; double-tap for hands-free.',
    ],
    'the About tab',
  );
  await context.close();
});

test('Models: both tabs and the try card; the model names when the list lacks the model', async () => {
  const { page, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({
      auth_status: { value: { configured: true, user: { id: 'u', email: 'ada@example.com', name: 'Ada', avatar_url: '', created_at: '' } } },
    }),
  });
  await page.locator('#app').waitFor();
  await page.click('.sidebar [data-page="settings"]');
  await page.click('text=Manage models');
  await expect_shown(
    page,
    [
      'Models', 'On this computer', 'Cloud', 'Try transcription',
      'Record, speak as long as you like, then stop to see the on-device model transcribe it.', 'Model',
      'Start recording', 'Quillora Lite', 'Quillora Pro',
    ],
    'the local tab',
  );
  await page.click('[data-models-tab="cloud"]');
  await expect_shown(page, ['Quillora Ultra', 'Use for dictation'], 'the cloud tab');
  await context.close();

  const empty = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({ local_models: { value: [] } }),
  });
  await empty.page.locator('#app').waitFor();
  await empty.page.click('.sidebar [data-page="settings"]');
  await expect_shown(empty.page, ["On-device model isn't downloaded yet. Download it in Models."], 'the model hint');
  await empty.context.close();
});

test('a failed start-up says so', async () => {
  const { page, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({ get_settings: { error: 'settings.json: permission denied' } }),
  });
  await page.locator('#startup-error').waitFor();
  await expect_shown(page, ["Quillora couldn't start", 'settings.json: permission denied'], 'the start-up error');
  await context.close();
});

test('an account without a name or an address shows "?" for its avatar', async () => {
  const { page, context } = await open_main(env.browser, env.server.url, {
    handlers: base_handlers({
      auth_status: { value: { configured: true, user: { id: 'u', email: '', name: '', avatar_url: '', created_at: '' } } },
    }),
  });
  await page.locator('#app').waitFor();
  await page.click('.sidebar [data-page="settings"]');
  await page.click('[data-settings-tab="account"]');
  await expect_shown(page, ['?', 'Sign out', 'Your dictation history and settings stay on this computer.'], 'the Account tab');
  assert.equal(await page.locator('#account-avatar').textContent(), '?');
  await context.close();
});
