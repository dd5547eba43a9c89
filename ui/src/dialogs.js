// The confirm dialog and the shortcuts dialog.
import { state, hotkey_table, hotkey_entry } from './state.js';
import { change_settings } from './frame.js';

const $ = (id) => document.getElementById(id);

// ---- focus ----

const FOCUSABLE = 'button, select, input, textarea, a[href], [tabindex]:not([tabindex="-1"])';

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => !el.disabled && el.getClientRects().length > 0);
}

// Keeps the focus inside an open dialog: everything behind it is inert, Tab
// wraps around the dialog's controls, and on release the focus goes back to
// where it was before the dialog opened.
function trap_focus(backdrop) {
  const opener = document.activeElement;
  const made_inert = [];
  for (const el of document.body.children) {
    if (el === backdrop || el.id === 'toast' || el.inert) continue;
    el.inert = true;
    made_inert.push(el);
  }
  const on_key = (event) => {
    if (event.key !== 'Tab') return;
    const list = focusables(backdrop);
    event.preventDefault();
    if (list.length === 0) return;
    const at = list.indexOf(document.activeElement);
    const next = event.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at + 1) % list.length;
    list[next].focus();
  };
  const on_focus_in = (event) => {
    if (!backdrop.contains(event.target)) focusables(backdrop)[0]?.focus();
  };
  document.addEventListener('keydown', on_key, true);
  document.addEventListener('focusin', on_focus_in, true);
  return () => {
    document.removeEventListener('keydown', on_key, true);
    document.removeEventListener('focusin', on_focus_in, true);
    for (const el of made_inert) el.inert = false;
    if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
  };
}

// ---- confirm ----

let close_open_confirm = null;

// The page's own modal; never the webview's built-in prompt. Answers once.
export function ask_confirm(title, message, ok_label) {
  if (close_open_confirm) close_open_confirm(false);
  return new Promise((resolve) => {
    const modal = $('confirm-modal');
    $('confirm-title').textContent = title;
    $('confirm-message').textContent = message;
    $('confirm-ok').textContent = ok_label;

    let release_focus = () => {};
    const answer = (value) => {
      modal.hidden = true;
      document.removeEventListener('keydown', on_key, true);
      modal.removeEventListener('click', on_click);
      close_open_confirm = null;
      release_focus();
      resolve(value);
    };
    const on_key = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        answer(false);
      }
    };
    const on_click = (event) => {
      if (event.target === modal) answer(false);
      else if (event.target.closest('#confirm-cancel')) answer(false);
      else if (event.target.closest('#confirm-ok')) answer(true);
    };
    document.addEventListener('keydown', on_key, true);
    modal.addEventListener('click', on_click);
    close_open_confirm = answer;
    modal.hidden = false;
    release_focus = trap_focus(modal);
    $('confirm-cancel').focus();
  });
}

// ---- shortcuts ----

function fill_shortcuts() {
  const select = $('sc-hotkey');
  select.replaceChildren(
    ...hotkey_table().map((row) => {
      const option = document.createElement('option');
      option.value = row.id;
      option.textContent = row.label;
      return option;
    }),
  );
  select.value = hotkey_entry().id;
  const limit = $('sc-limit');
  limit.value = String(state.settings?.max_recording_mins ?? '');
  // A limit outside the list leaves the select without a choice.
  if (limit.value !== String(state.settings?.max_recording_mins)) limit.selectedIndex = -1;
  $('sc-handsfree-key').textContent = hotkey_entry().short;
}

let release_shortcuts_focus = null;

// Escape closes the dialog, as it answers "no" to the confirm dialog.
function on_shortcuts_key(event) {
  if (event.key !== 'Escape' || !$('confirm-modal').hidden) return;
  event.preventDefault();
  close_shortcuts();
}

export function open_shortcuts() {
  fill_shortcuts();
  const modal = $('shortcuts-modal');
  if (!modal.hidden) return;
  modal.hidden = false;
  release_shortcuts_focus = trap_focus(modal);
  document.addEventListener('keydown', on_shortcuts_key, true);
  $('sc-hotkey').focus();
}

function close_shortcuts() {
  $('shortcuts-modal').hidden = true;
  document.removeEventListener('keydown', on_shortcuts_key, true);
  release_shortcuts_focus?.();
  release_shortcuts_focus = null;
}

export function init_dialogs() {
  $('sc-hotkey').addEventListener('change', async (event) => {
    await change_settings({ hotkey: event.target.value });
    $('sc-handsfree-key').textContent = hotkey_entry().short;
  });
  $('sc-limit').addEventListener('change', (event) => {
    change_settings({ max_recording_mins: Number(event.target.value) });
  });
  $('sc-reset').addEventListener('click', async () => {
    await change_settings({ hotkey: 'fn', max_recording_mins: 20 });
    fill_shortcuts();
  });
  $('shortcuts-close').addEventListener('click', close_shortcuts);
  $('sc-done').addEventListener('click', close_shortcuts);
  $('shortcuts-modal').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) close_shortcuts();
  });
}
