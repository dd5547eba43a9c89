// The account panel of the sign-in screen (sign in, create an account,
// e-mailed code, forgotten and new password, Google), the Settings tab
// Account and the sidebar's account chip.
import '../styles/account.css';
import { invoke } from '../event.js';
import { state, needs_sign_in, platform_text, is_macos } from '../state.js';
import { change_settings, render_all, go_to_page, register_render, provide, call_hook } from '../frame.js';
import { show_toast } from '../toast.js';
import { ask_confirm } from '../dialogs.js';

const $ = (id) => document.getElementById(id);

const MODES = {
  signin: { title: 'Welcome back', subtitle: 'Sign in to your Quillora account.', submit: 'Sign in' },
  signup: {
    title: 'Create your account',
    subtitle: 'Keep your profile with you, on every Mac.',
    submit: 'Create account',
  },
  code: {
    title: 'Check your email',
    subtitle: 'We sent a code to {address}. Enter it to confirm your account.',
    submit: 'Confirm',
  },
  forgot: {
    title: 'Forgot your password?',
    subtitle: "Enter your email and we'll send you a code to choose a new one.",
    submit: 'Send code',
  },
  reset: {
    title: 'Choose a new password',
    subtitle: 'Enter the code we sent to {address}, and your new password.',
    submit: 'Save password and sign in',
  },
};

const COOLDOWN_SECS = 60;

const panel = {
  mode: 'signup',
  pending: '', // lower-cased address the last code went to
  cooldown: 0,
  cooldown_timer: null,
  busy: false,
};

// ---- avatars ----

function initial_of(user) {
  const source = user?.name || user?.email || '';
  const first = Array.from(String(source))[0];
  return first ? first.toUpperCase() : '?';
}

// The picture when there is one (sent without a referrer), else the initial;
// a picture that fails to load gives way to the initial.
function fill_avatar(el, user) {
  const initial = initial_of(user);
  el.replaceChildren();
  el.textContent = initial;
  const url = typeof user?.avatar_url === 'string' ? user.avatar_url : '';
  if (!url) return;
  const img = document.createElement('img');
  img.alt = '';
  img.referrerPolicy = 'no-referrer';
  img.addEventListener('error', () => {
    el.textContent = initial;
  });
  img.src = url;
  el.replaceChildren(img);
}

// ---- account views (render_all) ----

function draw_account_views() {
  const user = state.auth.user;
  const chip = $('account-chip');
  if (user) {
    const avatar = document.createElement('span');
    avatar.className = 'avatar';
    fill_avatar(avatar, user);
    const label = document.createElement('span');
    label.className = 'chip-label';
    label.textContent = user.name || user.email || '';
    chip.replaceChildren(avatar, label);
    chip.hidden = false;
  } else {
    chip.hidden = true;
    chip.replaceChildren();
  }

  $('account-signed-in').hidden = !user;
  $('account-signed-out').hidden = !!user;
  if (user) {
    fill_avatar($('account-avatar'), user);
    $('account-name').textContent = user.name || 'Your account';
    $('account-email').textContent = user.email || '';
  } else {
    $('account-signed-out-line').textContent = state.auth.configured
      ? 'Sign in with Google to keep your profile.'
      : "Sign-in isn't set up in this build yet (see docs/13-accounts-and-sign-in.md).";
    $('account-sign-in').hidden = !state.auth.configured;
  }
}

// ---- panel ----

function shown(el) {
  for (let node = el; node && node !== $('signin-panel'); node = node.parentElement) {
    if (node.hidden) return false;
  }
  return true;
}

function show_error(text) {
  $('acct-error').textContent = String(text);
  $('acct-error').hidden = false;
}

function hide_error() {
  $('acct-error').hidden = true;
  $('acct-error').textContent = '';
}

function draw_resend() {
  const link = $('acct-resend');
  link.disabled = panel.busy || panel.cooldown > 0;
  link.textContent = panel.cooldown > 0 ? `send a new code (${panel.cooldown}s)` : 'send a new code';
}

function start_cooldown() {
  clearInterval(panel.cooldown_timer);
  panel.cooldown = COOLDOWN_SECS;
  panel.cooldown_timer = setInterval(() => {
    panel.cooldown -= 1;
    if (panel.cooldown <= 0) {
      panel.cooldown = 0;
      clearInterval(panel.cooldown_timer);
      panel.cooldown_timer = null;
    }
    draw_resend();
  }, 1000);
  draw_resend();
}

function write_mode_texts() {
  const texts = MODES[panel.mode];
  $('acct-title').textContent = texts.title;
  // A function replacement: "$&" or "$'" in an address stays as typed.
  $('acct-subtitle').textContent = platform_text(texts.subtitle).replace('{address}', () => panel.pending);
  if (!panel.busy) $('acct-submit').textContent = texts.submit;
}

function set_mode(mode) {
  panel.mode = mode;
  for (const el of $('signin-panel').querySelectorAll('[data-modes]')) {
    el.hidden = !el.dataset.modes.split(' ').includes(mode);
  }
  // Without a back end there is nothing to switch to.
  if (!state.auth.configured) {
    for (const el of $('signin-panel').querySelectorAll('[data-switch-line], #acct-google-block')) el.hidden = true;
    $('acct-back-link').parentElement.hidden = true;
  }
  write_mode_texts();
  $('acct-password').autocomplete = mode === 'signup' ? 'new-password' : 'current-password';
  if (mode === 'code' || mode === 'reset') $('acct-code').value = '';
  hide_error();
  draw_resend();
  setTimeout(() => {
    const first = Array.from($('acct-form').querySelectorAll('input')).find((el) => shown(el) && el.value === '');
    if (first && shown($('acct-form'))) first.focus();
  }, 0);
}

function controls() {
  return $('signin-panel').querySelectorAll('input, button, select');
}

function enter_busy() {
  panel.busy = true;
  for (const el of controls()) el.disabled = true;
  $('acct-submit').textContent = 'Please wait…';
}

function leave_busy() {
  panel.busy = false;
  for (const el of controls()) el.disabled = false;
  $('acct-submit').textContent = MODES[panel.mode].submit;
  draw_resend();
}

function set_auth(answer) {
  state.auth = { configured: !!answer?.configured, user: answer?.user ?? null };
}

async function finish_sign_in(message) {
  const user = state.auth.user;
  const first_word = String(user?.name ?? '').split(' ')[0];
  if (first_word && !state.settings?.user_name) {
    await change_settings({ user_name: first_word }, { quiet: true });
  }
  $('acct-password').value = '';
  $('acct-new-password').value = '';
  $('acct-code').value = '';
  render_all();
  show_toast(message || `Signed in as ${user?.email ?? ''}`);
  if (call_hook('guide_step') === 'signin') await call_hook('finish_guide');
}

async function after_sign_in_result(result, address) {
  if (result?.needs_code) {
    panel.pending = address.toLowerCase();
    start_cooldown();
    set_mode('code');
    return;
  }
  set_auth(result);
  await finish_sign_in();
}

async function submit(event) {
  event.preventDefault();
  if (panel.busy) return;
  hide_error();
  const address = $('acct-email').value.trim();
  enter_busy();
  try {
    switch (panel.mode) {
      case 'signin':
        await after_sign_in_result(
          await invoke('sign_in', { email: address, password: $('acct-password').value }),
          address,
        );
        break;
      case 'signup':
        await after_sign_in_result(
          await invoke('sign_up', {
            email: address,
            password: $('acct-password').value,
            name: $('acct-name').value.trim(),
          }),
          address,
        );
        break;
      case 'code':
        set_auth(await invoke('confirm_email', { email: panel.pending, code: $('acct-code').value }));
        await finish_sign_in('Email confirmed. Welcome to Quillora!');
        break;
      case 'forgot':
        await invoke('forgot_password', { email: address });
        panel.pending = address.toLowerCase();
        start_cooldown();
        set_mode('reset');
        break;
      case 'reset':
        set_auth(
          await invoke('reset_password', {
            email: panel.pending,
            code: $('acct-code').value,
            password: $('acct-new-password').value,
          }),
        );
        await finish_sign_in("Password changed. You're signed in.");
        break;
    }
  } catch (err) {
    show_error(err);
  } finally {
    leave_busy();
  }
}

async function google_sign_in() {
  if (panel.busy) return;
  hide_error();
  enter_busy();
  $('acct-waiting').hidden = false;
  $('acct-google-cancel').disabled = false;
  try {
    set_auth(await invoke('sign_in_google'));
    await finish_sign_in();
  } catch (err) {
    // A cancel by the user is not an error worth showing.
    if (!String(err).includes('cancelled')) show_error(err);
  } finally {
    $('acct-waiting').hidden = true;
    leave_busy();
  }
}

function cancel_google() {
  invoke('cancel_google_sign_in').catch(show_error);
}

async function resend_code() {
  hide_error();
  const address = panel.pending;
  try {
    await invoke(panel.mode === 'reset' ? 'forgot_password' : 'resend_code', { email: address });
    show_toast(`New code sent to ${address}`);
    start_cooldown();
  } catch (err) {
    show_error(err);
  }
}

function follow_mode_link(mode) {
  if (panel.pending && $('acct-email').value === '') $('acct-email').value = panel.pending;
  set_mode(mode);
}

// Run each time the guide shows its step `signin`, forced or not.
function prepare_signin({ forced } = {}) {
  const configured = !!state.auth.configured;
  $('ob-signin-back').hidden = !!forced;
  $('acct-form').hidden = !configured;
  $('acct-notice').hidden = configured;

  const name = state.settings?.user_name ?? '';
  $('acct-preview-name').textContent = name || 'Your name';
  $('acct-preview-avatar').textContent = (Array.from(name)[0] ?? 'Q').toUpperCase();
  $('acct-aside-device').textContent = is_macos() ? 'Mac' : 'computer';
  if ($('acct-name').value === '') $('acct-name').value = name;

  set_mode(forced ? 'signin' : 'signup');
}

async function sign_out() {
  const ok = await ask_confirm(
    'Sign out of Quillora?',
    'Your dictation history and settings stay on this computer.',
    'Sign out',
  );
  if (!ok) return;
  try {
    set_auth(await invoke('sign_out'));
  } catch (err) {
    show_toast(err, true);
    return;
  }
  render_all();
  if (needs_sign_in()) call_hook('show_forced_signin');
}

export function init_account() {
  $('acct-form').addEventListener('submit', submit);
  $('acct-google').addEventListener('click', google_sign_in);
  $('acct-google-cancel').addEventListener('click', cancel_google);
  $('acct-resend').addEventListener('click', resend_code);
  $('signin-panel').addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('[data-mode-link]') : null;
    if (link && !link.disabled) follow_mode_link(link.dataset.modeLink);
  });
  $('acct-continue').addEventListener('click', () => call_hook('finish_guide'));
  $('account-chip').addEventListener('click', () => go_to_page('settings', 'account'));
  $('account-sign-out').addEventListener('click', sign_out);
  $('account-sign-in').addEventListener('click', () => call_hook('show_forced_signin'));

  register_render('account', draw_account_views);
  provide('prepare_signin', prepare_signin);
}
