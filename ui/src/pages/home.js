// The page `home`: greeting, totals, scratch box and the dictation history
// (search, paging by 20, day groups, copy, delete, clear all).
import '../styles/home.css';
import { invoke } from '../event.js';
import { state } from '../state.js';
import { escape_html, format_count, day_key } from '../format.js';
import { go_to_page, register_render, provide } from '../frame.js';
import { show_toast } from '../toast.js';
import { ask_confirm } from '../dialogs.js';
import { refresh_history } from '../history.js';
import { write_key_chips } from '../keys.js';

const $ = (id) => document.getElementById(id);

const PAGE_SIZE = 20;
const DAY_MS = 86_400_000;

let page_number = 0;

function local_midnight(ms) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// Totals over the whole history; also used by the insights page.
export function history_stats(history = state.history, now = Date.now()) {
  let words = 0;
  let secs = 0;
  const days = new Set();
  const midnights = new Set();
  for (const d of history) {
    words += Number(d.words) || 0;
    secs += Number(d.audio_secs) || 0;
    days.add(day_key(d.at));
    midnights.add(local_midnight(d.at));
  }
  const minutes = secs / 60;
  const wpm = minutes > 0 ? Math.round(words / minutes) : 0;

  // A streak survives a day without dictation until that day ends.
  const cursor = new Date(local_midnight(now));
  if (!days.has(day_key(cursor.getTime()))) cursor.setDate(cursor.getDate() - 1);
  let streak = 0;
  while (days.has(day_key(cursor.getTime()))) {
    streak += 1;
    cursor.setDate(cursor.getDate() - 1);
  }

  // Rounding the gap makes 23- and 25-hour days count as one day.
  const sorted = [...midnights].sort((a, b) => a - b);
  let longest = sorted.length ? 1 : 0;
  let run = 1;
  for (let i = 1; i < sorted.length; i += 1) {
    run = Math.round((sorted[i] - sorted[i - 1]) / DAY_MS) === 1 ? run + 1 : 1;
    longest = Math.max(longest, run);
  }
  return { words, minutes, wpm, streak, longest };
}

// ---- drawing ----

function draw_home() {
  $('home-name').textContent = state.settings?.user_name || 'there';
  write_key_chips($('page-home'));
  const stats = history_stats();
  $('home-words').textContent = format_count(stats.words);
  $('home-wpm').textContent = String(stats.wpm);
  $('home-streak').textContent = String(stats.streak);
  draw_history_list();
}

function group_label(at, now) {
  const key = day_key(at);
  if (key === day_key(now)) return 'Today';
  if (key === day_key(now - DAY_MS)) return 'Yesterday';
  return new Date(at).toLocaleDateString(undefined, { weekday: 'long', month: 'short', day: 'numeric' });
}

// "3:07 PM" -> "3:07pm" (the locale may put a narrow no-break space there).
function entry_time(at) {
  return new Date(at)
    .toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' })
    .toLowerCase()
    .replace(/\s/, '');
}

// Icons are drawn, not taken from a font: a symbol that no installed font
// has shows as an empty box.
const BIN_ICON =
  '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 7h16M10 11v6M14 11v6M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M9 7V4h6v3"/></svg>';
const COPY_ICON =
  '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5 15V6a2 2 0 0 1 2-2h9"/></svg>';

function entry_markup(d) {
  const text = typeof d.text === 'string' ? d.text : '';
  const body = text
    ? `<p class="entry-text">${escape_html(text)}</p>`
    : '<p class="entry-text none">Transcript not saved</p>';
  const meta = [
    d.app ? escape_html(d.app) : '',
    `${Number(d.words) || 0} words`,
    `${Number(d.latency_ms) || 0} ms`,
    d.polished === true ? 'polished' : '',
  ].filter(Boolean);
  const at = escape_html(String(d.at));
  const copy = text
    ? `<button class="icon-btn" type="button" data-copy="${at}" title="Copy" aria-label="Copy">${COPY_ICON}</button>`
    : '';
  return `<div class="entry">
    <div class="entry-time">${escape_html(entry_time(d.at))}</div>
    <div class="entry-body">${body}<p class="entry-meta">${meta.join(' · ')}</p></div>
    <div class="entry-actions">${copy}<button class="icon-btn" type="button" data-delete="${at}" title="Delete" aria-label="Delete this dictation">${BIN_ICON}</button></div>
  </div>`;
}

export function draw_history_list() {
  const query = $('history-search').value.trim().toLowerCase();
  const list = state.history
    .slice()
    .reverse()
    .filter((d) => {
      if (!query) return true;
      const text = typeof d.text === 'string' ? d.text.toLowerCase() : '';
      const app = typeof d.app === 'string' ? d.app.toLowerCase() : '';
      return text.includes(query) || app.includes(query);
    });

  const empty = state.history.length === 0;
  $('history-empty').hidden = !empty;
  $('history-bar').hidden = empty;

  const pages = Math.ceil(list.length / PAGE_SIZE);
  page_number = Math.max(0, Math.min(page_number, pages - 1));
  const shown = list.slice(page_number * PAGE_SIZE, page_number * PAGE_SIZE + PAGE_SIZE);

  const now = Date.now();
  const groups = [];
  for (const d of shown) {
    const key = day_key(d.at);
    const last = groups[groups.length - 1];
    if (last && last.key === key) last.items.push(d);
    else groups.push({ key, label: group_label(d.at, now), items: [d] });
  }
  let html = groups
    .map(
      (g) =>
        `<div class="day-group"><h3 class="day-label">${escape_html(g.label)}</h3><div class="day-list">${g.items
          .map(entry_markup)
          .join('')}</div></div>`,
    )
    .join('');
  if (shown.length === 0 && !empty) {
    html = `<p class="no-match muted">Nothing matches “${escape_html(query)}”.</p>`;
  }
  $('history-groups').innerHTML = html;
  draw_pager(list.length);
}

function draw_pager(n) {
  const pager = $('history-pager');
  const pages = Math.ceil(n / PAGE_SIZE);
  if (pages <= 1) {
    pager.hidden = true;
    pager.replaceChildren();
    return;
  }
  const first = page_number * PAGE_SIZE + 1;
  const last = Math.min(n, first + PAGE_SIZE - 1);
  const wanted = [...new Set([0, pages - 1, page_number - 1, page_number, page_number + 1])]
    .filter((p) => p >= 0 && p < pages)
    .sort((a, b) => a - b);
  const buttons = [];
  wanted.forEach((p, i) => {
    if (i > 0 && p - wanted[i - 1] > 1) buttons.push('<span class="pager-gap">…</span>');
    const current = p === page_number;
    buttons.push(
      `<button class="pager-btn${current ? ' current' : ''}" type="button" data-page-to="${p}"${
        current ? ' aria-current="page"' : ''
      }>${p + 1}</button>`,
    );
  });
  pager.innerHTML = `<span class="pager-range">${first.toLocaleString()}–${last.toLocaleString()} of ${n.toLocaleString()}</span>
    <span class="pager-buttons">
      <button class="pager-btn" type="button" data-page-to="${page_number - 1}" aria-label="Previous page"${
        page_number === 0 ? ' disabled' : ''
      }>‹ Prev</button>
      ${buttons.join('')}
      <button class="pager-btn" type="button" data-page-to="${page_number + 1}" aria-label="Next page"${
        page_number >= pages - 1 ? ' disabled' : ''
      }>Next ›</button>
    </span>`;
  pager.hidden = false;
}

// ---- actions ----

function find_record(at) {
  return state.history.find((d) => String(d.at) === at);
}

async function delete_record(at) {
  const record = find_record(at);
  if (!record) return;
  const text = typeof record.text === 'string' ? record.text : '';
  const what = text ? `“${text.length > 80 ? `${text.slice(0, 80)}…` : text}”` : 'This dictation';
  const ok = await ask_confirm(
    'Delete this dictation?',
    `${what} will be removed from your history and Insights.`,
    'Delete',
  );
  if (!ok) return;
  try {
    await invoke('delete_dictation', { at: record.at });
    show_toast('Deleted');
  } catch (err) {
    show_toast(err, true);
  }
  await refresh_history();
}

async function clear_all_history() {
  const ok = await ask_confirm(
    'Delete all dictation history?',
    "Your dictations and Insights will start over. This can't be undone.",
    'Delete history',
  );
  if (!ok) return;
  try {
    await invoke('clear_history');
    show_toast('History cleared');
  } catch (err) {
    show_toast(err, true);
  }
  await refresh_history();
}

function copy_record(at) {
  const record = find_record(at);
  if (!record || !record.text) return;
  // A refused clipboard write shows nothing.
  navigator.clipboard?.writeText(record.text).then(
    () => show_toast('Copied'),
    () => {},
  );
}

function open_scratch() {
  go_to_page('home');
  $('scratch').hidden = false;
  $('scratch-text').focus();
}

export function init_home_page() {
  $('home-try').addEventListener('click', open_scratch);
  $('history-clear').addEventListener('click', clear_all_history);
  $('history-search').addEventListener('input', () => {
    page_number = 0;
    draw_history_list();
  });
  $('history-groups').addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const del = target?.closest('[data-delete]');
    if (del) {
      delete_record(del.dataset.delete);
      return;
    }
    const copy = target?.closest('[data-copy]');
    if (copy) copy_record(copy.dataset.copy);
  });
  $('history-pager').addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-page-to]') : null;
    if (!button || button.disabled) return;
    page_number = Number(button.dataset.pageTo);
    draw_history_list();
    $('history-search').scrollIntoView({ behavior: 'smooth', block: 'start' });
  });

  register_render('home', draw_home);
  provide('open_scratch', open_scratch);
  provide('clear_all_history', clear_all_history);
  provide('history_stats', history_stats);
}
