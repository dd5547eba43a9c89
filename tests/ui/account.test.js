import { test } from 'node:test';
import assert from 'node:assert/strict';
import { use_pages, open_main, base_handlers, settings, toast } from './harness.js';

const env = use_pages();

const USER = {
  id: 'u-1',
  email: 'maya@example.com',
  name: 'Maya Rao',
  avatar_url: '',
  created_at: '2025-01-01T00:00:00Z',
};
const SIGNED_OUT = { configured: true, user: null };
const SIGNED_IN = { configured: true, user: USER };

// Options: patch (settings), auth (the auth_status answer), over (handlers), clock.
// The clock is held by default so that no toast can time out before it is read.
async function open({ patch = {}, auth = SIGNED_OUT, over = {}, clock = true } = {}) {
  const handlers = base_handlers({
    get_settings: { value: settings(patch) },
    auth_status: { value: auth },
    ...over,
  });
  const opened = await open_main(env.browser, env.server.url, { handlers, clock });
  await opened.page.waitForFunction(
    () => !document.getElementById('app').hidden || !document.getElementById('onboarding').hidden,
  );
  return opened;
}

// The panel as the user sees it: texts and which parts are shown.
function panel(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const seen = (el) => !!el && el.checkVisibility();
    const parts = {
      google: $('acct-google-block'),
      name: $('acct-name'),
      email: $('acct-email'),
      password: $('acct-password'),
      forgot: document.querySelector('[data-mode-link="forgot"]'),
      code: $('acct-code'),
      new_password: $('acct-new-password'),
      hint: document.querySelector('.acct-hint'),
      error: $('acct-error'),
      notice: $('acct-notice'),
      back: $('ob-signin-back'),
    };
    return {
      title: $('acct-title').textContent,
      subtitle: $('acct-subtitle').textContent,
      submit: $('acct-submit').textContent,
      shown: Object.keys(parts).filter((k) => seen(parts[k])),
      lines: Array.from(document.querySelectorAll('#signin-panel .acct-switch'))
        .filter(seen)
        .map((p) => p.textContent.trim()),
      error: seen(parts.error) ? parts.error.textContent : null,
    };
  });
}

async function walk_guide_to_signin(page) {
  await page.locator('#ob-get-started').click();
  await page.locator('[data-step="model"]').waitFor();
  await page.locator('#ob-model-continue').click();
  await page.locator('[data-step="shortcut"] [data-guide="next"]').click();
  await page.locator('#ob-practice-skip').click();
  await page.locator('#ob-savings-next').click();
  await page.locator('[data-step="signin"]').waitFor();
}

test('forced sign-in: mode texts, parts shown by mode, the right-hand side and the focus', async () => {
  // The focus moves once the current event is over: a running clock.
  const { page, context } = await open({ patch: { user_name: '' }, clock: false });
  await page.locator('[data-step="signin"]').waitFor();
  assert.deepEqual(await panel(page), {
    title: 'Welcome back',
    subtitle: 'Sign in to your Quillora account.',
    submit: 'Sign in',
    shown: ['google', 'email', 'password', 'forgot'],
    lines: ['New to Quillora? Create an account'],
    error: null,
  });
  const fixed = await page.evaluate(() => ({
    google: document.getElementById('acct-google').textContent.trim(),
    sep: document.querySelector('.acct-sep').textContent,
    fine: document.querySelector('#signin-panel > .fine').textContent,
    labels: Array.from(document.querySelectorAll('#signin-panel .acct-label'), (l) => l.textContent),
    code: [
      document.getElementById('acct-code').placeholder,
      document.getElementById('acct-code').maxLength,
      document.getElementById('acct-code').inputMode,
      document.getElementById('acct-code').autocomplete,
    ],
    aside: document.querySelector('#signin-aside .display').textContent,
    italic: document.querySelector('#signin-aside .display em').textContent,
    preview: [
      document.getElementById('acct-preview-avatar').textContent,
      document.getElementById('acct-preview-name').textContent,
    ],
    checks: Array.from(document.querySelectorAll('.acct-checks li'), (l) => l.textContent),
    autocomplete: document.getElementById('acct-password').autocomplete,
    waiting: document.getElementById('acct-waiting').textContent.replace(/\s+/g, ' ').trim(),
    notice: document.getElementById('acct-notice').textContent.replace(/\s+/g, ' ').trim(),
  }));
  assert.deepEqual(fixed, {
    google: 'Continue with Google',
    sep: 'or use your email',
    fine: 'Your dictations stay on this computer.',
    labels: ['Your name', 'Email', 'Password', 'Code from the email', 'New password'],
    code: ['123456', 12, 'numeric', 'one-time-code'],
    aside: 'One account, every computer.',
    italic: 'every',
    preview: ['Q', 'Your name'],
    checks: ['Your profile follows you after a reinstall', 'Forgot your password? Reset it with a code by email'],
    autocomplete: 'current-password',
    waiting:
      "Finish signing in in your browser Google opened in your browser. Come back here when it's done. Cancel",
    notice:
      "Sign-in isn't set up in this build yet. Add the Supabase details described in docs/13-accounts-and-sign-in.md. Continue without an account",
  });
  await page.waitForFunction(() => document.activeElement?.id === 'acct-email');

  await page.getByRole('button', { name: 'Create an account' }).click();
  assert.deepEqual(await panel(page), {
    title: 'Create your account',
    subtitle: 'Keep your profile with you, on every computer.',
    submit: 'Create account',
    shown: ['google', 'name', 'email', 'password', 'hint'],
    lines: ['Already have an account? Sign in'],
    error: null,
  });
  assert.equal(await page.locator('.acct-hint').textContent(), 'At least 8 characters.');
  assert.equal(await page.locator('#acct-password').getAttribute('autocomplete'), 'new-password');
  await page.waitForFunction(() => document.activeElement?.id === 'acct-name');

  await page.getByRole('button', { name: 'Sign in', exact: true }).first().click();
  await page.getByRole('button', { name: 'Forgot password?' }).click();
  assert.deepEqual(await panel(page), {
    title: 'Forgot your password?',
    subtitle: "Enter your email and we'll send you a code to choose a new one.",
    submit: 'Send code',
    shown: ['email'],
    lines: ['← Back to sign in'],
    error: null,
  });
  await context.close();
});

test('the guide shows the panel in mode signup with a Back button and a preview of the name', async () => {
  const { page, context } = await open({ patch: { onboarded: false, user_name: 'maya' } });
  await walk_guide_to_signin(page);
  const p = await panel(page);
  assert.equal(p.title, 'Create your account');
  assert.ok(p.shown.includes('back'));
  assert.equal(await page.locator('#acct-name').inputValue(), 'maya');
  assert.equal(await page.locator('#acct-preview-name').textContent(), 'maya');
  assert.equal(await page.locator('#acct-preview-avatar').textContent(), 'M');
  await context.close();
});

test('sign in: the error line shows the native text; success finishes with "Signed in as" and the first name', async () => {
  const { page, fake, context } = await open({
    over: {
      sign_in: {
        sequence: [{ error: 'Wrong email or password.' }, { value: { ...SIGNED_IN, needs_code: false } }],
      },
    },
  });
  await page.locator('#acct-email').fill('  Maya@Example.com ');
  await page.locator('#acct-password').fill(' secret pw ');
  await page.locator('#acct-password').press('Enter');
  await page.locator('#acct-error').waitFor();
  assert.equal((await panel(page)).error, 'Wrong email or password.');
  assert.deepEqual((await fake.calls('sign_in'))[0].args, { email: 'Maya@Example.com', password: ' secret pw ' });
  assert.equal(await page.locator('#acct-submit').isEnabled(), true, 'back from busy');

  await fake.set('sign_in', { pending: true });
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  const busy = await page.evaluate(() => ({
    submit: document.getElementById('acct-submit').textContent,
    enabled: Array.from(document.querySelectorAll('#signin-panel input, #signin-panel button')).filter(
      (el) => !el.disabled,
    ).length,
    error: document.getElementById('acct-error').hidden,
  }));
  assert.deepEqual(busy, { submit: 'Please wait…', enabled: 0, error: true });
  await fake.resolve('sign_in', { ...SIGNED_IN, needs_code: false });
  await page.locator('#app').waitFor();
  assert.equal(await page.locator('#page-home').isVisible(), true);
  assert.deepEqual(await toast(page), { text: 'Signed in as maya@example.com', error: false });
  const saved = await fake.calls('save_settings');
  assert.deepEqual(
    saved.map((c) => c.args.settings.user_name),
    ['Maya'],
    'the first word of the profile name, saved quietly',
  );
  assert.equal(await page.locator('#account-chip').textContent(), 'MMaya Rao');
  await context.close();
});

test('the error line shows every native account text unchanged, and inert', async () => {
  const texts = [
    ['sign_in', 'Wrong email or password.'],
    ['sign_in', "Can't reach Quillora's sign-in server. Check your internet connection."],
    ['sign_in', 'Too many attempts. Wait a minute, then try again.'],
    ['sign_in', 'This account has been blocked.'],
    ['sign_in', 'Enter a valid email address.'],
    ['sign_in', 'Enter your password.'],
    ['sign_in', 'Something went wrong. Try again.'],
    ['sign_in', 'Unexpected answer from the sign-in server.'],
    ['sign_in', 'Confirm your email first: enter the code we sent you.'],
    ['sign_in', '<img src=x onerror="window.__pwned=1">'],
    ['sign_up', 'An account with this email already exists. Sign in instead.'],
    ['sign_up', "New accounts can't be created right now."],
    ['sign_up', "That email address doesn't look right."],
    ['sign_up', 'Choose a stronger password. Password should contain at least one digit.'],
    ['sign_up', 'Choose a stronger password.'],
    ['sign_up', 'Use at least 8 characters for your password.'],
    [
      'sign_up',
      "Quillora can't email this address yet: email sending (SMTP) isn't set up in Supabase. See docs/13-accounts-and-sign-in.md.",
    ],
    ['forgot_password', 'Too many emails sent. Wait a minute, then try again.'],
    ['forgot_password', "Quillora couldn't send the email right now. Try again in a few minutes."],
    ['sign_in_google', 'Sign-in timed out. Try again.'],
    ['sign_in_google', "Couldn't start sign-in: ports 47821–47825 are busy."],
    ['sign_in_google', 'Google sign-in failed: access denied'],
    [
      'sign_in_google',
      "Sign-in didn't return a code. Check that http://127.0.0.1:*/** is an allowed redirect URL in Supabase.",
    ],
  ];
  const { page, fake, context } = await open();
  await page.locator('#acct-email').fill('maya@example.com');
  await page.locator('#acct-password').fill('password1');
  // Walk the modes in the order of the table: sign in, sign up, forgot, Google.
  const switch_to = {
    sign_up: async () => {
      await page.getByRole('button', { name: 'Create an account' }).click();
      await page.locator('#acct-name').fill('Maya');
    },
    forgot_password: async () => {
      await page.getByRole('button', { name: 'Sign in', exact: true }).first().click();
      await page.getByRole('button', { name: 'Forgot password?' }).click();
    },
    sign_in_google: () => page.getByRole('button', { name: '← Back to sign in' }).click(),
  };
  let last = 'sign_in';
  for (const [cmd, text] of texts) {
    if (cmd !== last) {
      await switch_to[cmd]();
      last = cmd;
    }
    await fake.set(cmd, { error: text });
    if (cmd === 'sign_in_google') await page.getByRole('button', { name: 'Continue with Google' }).click();
    else await page.locator('#acct-submit').click();
    await page.waitForFunction(
      (t) => !document.getElementById('acct-error').hidden && document.getElementById('acct-error').textContent === t,
      text,
    );
    assert.equal((await panel(page)).error, text, cmd);
  }
  assert.equal((await fake.calls('sign_in_google')).length, 4);
  assert.equal((await fake.calls('forgot_password')).length, 2);
  const out = await page.evaluate(() => ({
    imgs: document.querySelectorAll('#signin-panel img').length,
    pwned: window.__pwned ?? 0,
  }));
  assert.deepEqual(out, { imgs: 0, pwned: 0 });
  await context.close();
});

test('sign-up that needs a code: code mode, 60 s cooldown, resend, wrong code, confirm finishes the guide', async () => {
  const { page, fake, context } = await open({
    patch: { onboarded: false },
    clock: true,
    over: {
      sign_up: { value: { configured: true, user: null, needs_code: true } },
      resend_code: { value: null },
      confirm_email: {
        sequence: [
          { error: 'That code is wrong or has expired. Check the latest email, or send a new code.' },
          { value: SIGNED_IN },
        ],
      },
    },
  });
  await walk_guide_to_signin(page);
  await page.locator('#acct-name').fill('  Maya Rao ');
  await page.locator('#acct-email').fill(' Maya@Example.COM ');
  await page.locator('#acct-password').fill('longenough');
  await page.getByRole('button', { name: 'Create account' }).click();
  assert.deepEqual((await fake.calls('sign_up'))[0].args, {
    email: 'Maya@Example.COM',
    password: 'longenough',
    name: 'Maya Rao',
  });
  await page.locator('#acct-code').waitFor();
  let p = await panel(page);
  assert.equal(p.title, 'Check your email');
  assert.equal(p.subtitle, 'We sent a code to maya@example.com. Enter it to confirm your account.');
  assert.equal(p.submit, 'Confirm');
  assert.deepEqual(p.shown, ['code', 'back']);
  assert.deepEqual(p.lines, ["Didn't get it? Check spam, or send a new code (60s)", '← Back to sign in']);
  assert.equal(await page.locator('#acct-resend').isDisabled(), true);

  await page.clock.runFor(1000);
  assert.equal(await page.locator('#acct-resend').textContent(), 'send a new code (59s)');
  await page.clock.runFor(59_000);
  assert.equal(await page.locator('#acct-resend').textContent(), 'send a new code');
  assert.equal(await page.locator('#acct-resend').isEnabled(), true);
  await page.locator('#acct-resend').click();
  assert.deepEqual((await fake.calls('resend_code'))[0].args, { email: 'maya@example.com' });
  assert.deepEqual(await toast(page), { text: 'New code sent to maya@example.com', error: false });
  assert.equal(await page.locator('#acct-resend').textContent(), 'send a new code (60s)');

  await page.locator('#acct-code').fill('123 456');
  await page.locator('#acct-code').press('Enter');
  await page.locator('#acct-error').waitFor();
  assert.equal(
    (await panel(page)).error,
    'That code is wrong or has expired. Check the latest email, or send a new code.',
  );
  await page.locator('#acct-submit').click();
  assert.deepEqual((await fake.calls('confirm_email'))[1].args, { email: 'maya@example.com', code: '123 456' });
  await page.locator('#app').waitFor();
  assert.deepEqual(await toast(page), { text: 'Email confirmed. Welcome to Quillora!', error: false });
  const saved = (await fake.calls('save_settings')).map((c) => c.args.settings);
  assert.equal(saved.at(-1).onboarded, true, 'finishing the guide saves onboarded');
  assert.equal(saved.at(-1).user_name, 'Maya');
  assert.equal(await page.locator('#acct-code').inputValue(), '', 'the code field is emptied');
  await context.close();
});

test('back to sign in from code fills an empty email field with the pending address', async () => {
  const { page, fake, context } = await open({
    over: { sign_in: { value: { configured: true, user: null, needs_code: true } } },
  });
  await page.locator('#acct-email').fill('Maya@Example.com');
  await page.locator('#acct-password').fill('pw');
  await page.locator('#acct-submit').click();
  await page.locator('#acct-code').waitFor();
  assert.equal((await panel(page)).subtitle, 'We sent a code to maya@example.com. Enter it to confirm your account.');
  await page.evaluate(() => {
    document.getElementById('acct-email').value = '';
  });
  await page.getByRole('button', { name: '← Back to sign in' }).click();
  assert.equal((await panel(page)).title, 'Welcome back');
  assert.equal(await page.locator('#acct-email').inputValue(), 'maya@example.com');
  assert.equal((await fake.calls('sign_in')).length, 1);
  await context.close();
});

test('an address with replacement patterns ($&, $\', $`, $$) is written into the code and reset lines as typed', async () => {
  const addresses = ['we$&us@example.com', "it$'s@example.com", 'x$`y@example.com', 'a$$b@example.com'];
  for (const address of addresses) {
    const { page, context } = await open({
      over: {
        sign_in: { value: { configured: true, user: null, needs_code: true } },
        forgot_password: { value: null },
      },
    });
    await page.locator('#acct-email').fill(address);
    await page.locator('#acct-password').fill('pw');
    await page.locator('#acct-submit').click();
    await page.locator('#acct-code').waitFor();
    assert.equal((await panel(page)).subtitle, `We sent a code to ${address}. Enter it to confirm your account.`);
    await page.getByRole('button', { name: '← Back to sign in' }).click();
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    await page.getByRole('button', { name: 'Send code' }).click();
    await page.locator('#acct-new-password').waitFor();
    assert.equal((await panel(page)).subtitle, `Enter the code we sent to ${address}, and your new password.`);
    await context.close();
  }
});

test('forgot password: the typed address is kept, a code is sent, the new password signs in', async () => {
  const { page, fake, context } = await open({
    clock: true,
    over: { forgot_password: { value: null }, reset_password: { value: SIGNED_IN } },
  });
  await page.locator('#acct-email').fill('maya@example.com');
  await page.getByRole('button', { name: 'Forgot password?' }).click();
  assert.equal(await page.locator('#acct-email').inputValue(), 'maya@example.com');
  await page.getByRole('button', { name: 'Send code' }).click();
  await page.locator('#acct-new-password').waitFor();
  const p = await panel(page);
  assert.equal(p.title, 'Choose a new password');
  assert.equal(p.subtitle, 'Enter the code we sent to maya@example.com, and your new password.');
  assert.equal(p.submit, 'Save password and sign in');
  assert.deepEqual(p.shown, ['code', 'new_password', 'hint']);
  assert.equal(await page.locator('#acct-code').inputValue(), '');
  assert.equal(await page.locator('#acct-resend').textContent(), 'send a new code (60s)');

  await page.clock.runFor(60_000);
  await page.locator('#acct-resend').click();
  assert.deepEqual(
    (await fake.calls('forgot_password')).map((c) => c.args),
    [{ email: 'maya@example.com' }, { email: 'maya@example.com' }],
    'a new code in reset mode asks forgot_password again',
  );
  await page.locator('#acct-code').fill('654321');
  await page.locator('#acct-new-password').fill('new secret 1');
  await page.getByRole('button', { name: 'Save password and sign in' }).click();
  assert.deepEqual((await fake.calls('reset_password'))[0].args, {
    email: 'maya@example.com',
    code: '654321',
    password: 'new secret 1',
  });
  await page.locator('#app').waitFor();
  assert.deepEqual(await toast(page), { text: "Password changed. You're signed in.", error: false });
  assert.equal(await page.locator('#acct-new-password').inputValue(), '');
  await context.close();
});

test('Google sign-in: waiting box, a cancel shows nothing, a time-out shows its text, success signs in', async () => {
  const { page, fake, context } = await open({
    patch: { user_name: 'Sam' },
    over: { sign_in_google: { pending: true }, cancel_google_sign_in: { value: null } },
  });
  const google = page.getByRole('button', { name: 'Continue with Google' });

  await google.click();
  await page.locator('#acct-waiting').waitFor();
  const waiting = await page.evaluate(() => ({
    cancel: document.getElementById('acct-google-cancel').disabled,
    google: document.getElementById('acct-google').disabled,
    email: document.getElementById('acct-email').disabled,
  }));
  assert.deepEqual(waiting, { cancel: false, google: true, email: true });
  await page.getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await fake.calls('cancel_google_sign_in')).length, 1);
  await fake.reject('sign_in_google', 'Sign-in cancelled.');
  await page.locator('#acct-waiting').waitFor({ state: 'hidden' });
  assert.equal((await panel(page)).error, null);
  assert.equal(await google.isEnabled(), true);

  await google.click();
  await fake.reject('sign_in_google', 'Sign-in timed out. Try again.');
  await page.locator('#acct-error').waitFor();
  assert.equal((await panel(page)).error, 'Sign-in timed out. Try again.');

  await google.click();
  assert.equal((await panel(page)).error, null, 'a new attempt hides the old error');
  await fake.resolve('sign_in_google', SIGNED_IN);
  await page.locator('#app').waitFor();
  assert.deepEqual(await toast(page), { text: 'Signed in as maya@example.com', error: false });
  assert.deepEqual(await fake.calls('save_settings'), [], 'a name already set is left alone');
  await context.close();
});

test('account tab and chip while signed in; signing out ends on the forced sign-in screen', async () => {
  const { page, fake, context } = await open({
    auth: SIGNED_IN,
    over: { sign_out: { sequence: [{ error: 'Could not remove auth.json' }, { value: SIGNED_OUT }] } },
  });
  await page.locator('#app').waitFor();
  const chip = page.locator('#account-chip');
  assert.equal(await chip.textContent(), 'MMaya Rao');
  await chip.click();
  assert.equal(await page.locator('#page-settings').isVisible(), true);
  assert.equal(await page.locator('[data-settings-tab="account"]').getAttribute('class'), 'tab active');
  const card = await page.evaluate(() => ({
    avatar: document.getElementById('account-avatar').textContent,
    name: document.getElementById('account-name').textContent,
    email: document.getElementById('account-email').textContent,
    out: document.getElementById('account-signed-in').textContent.replace(/\s+/g, ' ').includes(
      'Sign out Your dictation history and settings stay on this computer. Sign out',
    ),
  }));
  assert.deepEqual(card, { avatar: 'M', name: 'Maya Rao', email: 'maya@example.com', out: true });

  const sign_out = page.locator('#account-sign-out');
  await sign_out.click();
  const confirm = await page.evaluate(() => [
    document.getElementById('confirm-title').textContent,
    document.getElementById('confirm-message').textContent,
    document.getElementById('confirm-ok').textContent,
  ]);
  assert.deepEqual(confirm, [
    'Sign out of Quillora?',
    'Your dictation history and settings stay on this computer.',
    'Sign out',
  ]);
  await page.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await fake.calls('sign_out'), []);

  await sign_out.click();
  await page.locator('#confirm-ok').click();
  await page.waitForFunction(() => !document.getElementById('toast').hidden);
  assert.deepEqual(await toast(page), { text: 'Could not remove auth.json', error: true });
  assert.equal(await page.locator('#app').isVisible(), true, 'a failed sign-out changes nothing');

  await sign_out.click();
  await page.locator('#confirm-ok').click();
  await page.locator('[data-step="signin"]').waitFor();
  const p = await panel(page);
  assert.equal(p.title, 'Welcome back');
  assert.ok(!p.shown.includes('back'), 'no Back button');
  assert.equal(await chip.isHidden(), true);
  await context.close();
});

test('account tab while signed out, with and without a back end', async () => {
  let opened = await open({ auth: { configured: true, user: null }, patch: { onboarded: false } });
  // The guide starts; the settings tab is drawn all the same.
  let tab = await opened.page.evaluate(() => ({
    line: document.getElementById('account-signed-out-line').textContent,
    title: document.querySelector('#account-signed-out .card-title').textContent,
    sign_in: !document.getElementById('account-sign-in').hidden,
    chip: !document.getElementById('account-chip').hidden,
  }));
  assert.deepEqual(tab, {
    line: 'Sign in with Google to keep your profile.',
    title: 'Not signed in',
    sign_in: true,
    chip: false,
  });
  await opened.context.close();

  opened = await open({ auth: { configured: false, user: null } });
  const { page, context } = opened;
  await page.locator('#app').waitFor();
  await page.locator('.sidebar [data-page="settings"]').click();
  await page.locator('[data-settings-tab="account"]').click();
  tab = await page.evaluate(() => ({
    line: document.getElementById('account-signed-out-line').textContent,
    sign_in: document.getElementById('account-sign-in').checkVisibility(),
  }));
  assert.deepEqual(tab, {
    line: "Sign-in isn't set up in this build yet (see docs/13-accounts-and-sign-in.md).",
    sign_in: false,
  });
  await context.close();
});

test('"Sign in" on the account tab opens the forced sign-in screen', async () => {
  // With a back end and nobody signed in the application itself never shows,
  // so the tab's button is pressed while the guide is open.
  const { page, context } = await open({ auth: SIGNED_OUT, patch: { onboarded: false } });
  await page.locator('[data-step="welcome"]').waitFor();
  await page.evaluate(() => document.getElementById('account-sign-in').click());
  await page.locator('[data-step="signin"]').waitFor();
  const p = await panel(page);
  assert.equal(p.title, 'Welcome back');
  assert.ok(!p.shown.includes('back'), 'forced: no Back button');
  await context.close();
});

test('avatars: the picture without a referrer, the initial when it fails; names and addresses stay inert', async () => {
  const attack = '<img src=x onerror="window.__pwned=1">';
  const pixel =
    'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  let opened = await open({ auth: { configured: true, user: { ...USER, avatar_url: pixel } } });
  await opened.page.locator('#app').waitFor();
  const img = await opened.page.evaluate(() => {
    const i = document.querySelector('#account-chip img');
    return { alt: i.getAttribute('alt'), policy: i.referrerPolicy, src: i.src.slice(0, 22) };
  });
  assert.deepEqual(img, { alt: '', policy: 'no-referrer', src: 'data:image/png;base64,' });
  await opened.context.close();

  opened = await open({
    auth: {
      configured: true,
      user: { ...USER, name: '', email: attack, avatar_url: `${env.server.url}/missing.png" onerror="window.__pwned=2` },
    },
  });
  const { page, context } = opened;
  await page.locator('#app').waitFor();
  await page.waitForFunction(() => !document.querySelector('#account-chip img'));
  const out = await page.evaluate(() => ({
    chip: document.getElementById('account-chip').textContent,
    name: document.getElementById('account-name').textContent,
    email: document.getElementById('account-email').textContent,
    avatar: document.getElementById('account-avatar').textContent,
    imgs: document.querySelectorAll('img').length,
    pwned: window.__pwned ?? 0,
  }));
  assert.deepEqual(out, {
    chip: `<${attack}`,
    name: 'Your account',
    email: attack,
    avatar: '<',
    imgs: 0,
    pwned: 0,
  });
  await context.close();
});
