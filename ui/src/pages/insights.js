// The page `insights`: statistics drawn from the page's copy of the history.
import '../styles/insights.css';
import { state } from '../state.js';
import { escape_html, format_count, format_minutes, day_key } from '../format.js';
import { register_render } from '../frame.js';
import { history_stats } from './home.js';

const $ = (id) => document.getElementById(id);

const TYPING_WPM = 40;
const GAUGE_FULL = 5; // the gauge is full at 5x typing speed
const MAX_APPS = 6;
const WEEKS = 20;

function words_of(d) {
  return Number(d.words) || 0;
}

// ---- speed gauge ----

function gauge_svg(wpm) {
  const ratio = wpm / TYPING_WPM;
  const r = ratio.toFixed(1);
  const fill = Math.min(1, ratio / GAUGE_FULL);
  const a = Math.PI * (1 - fill);
  const x = (90 + 70 * Math.cos(a)).toFixed(1);
  const y = (86 - 70 * Math.sin(a)).toFixed(1);
  const value =
    fill > 0
      ? `<path class="gauge-value" d="M 20 86 A 70 70 0 0 1 ${x} ${y}"><title>${wpm} wpm, ${r}× typing at 40 wpm</title></path>`
      : '';
  return `<svg class="gauge" viewBox="0 0 180 100" width="200" role="img" aria-label="${r} times typing speed">
    <path class="gauge-track" d="M 20 86 A 70 70 0 0 1 160 86" />
    ${value}
    <text class="gauge-caption" x="90" y="62" text-anchor="middle">vs typing</text>
    <text class="gauge-ratio" x="90" y="84" text-anchor="middle">${r}×</text>
  </svg>`;
}

// ---- apps ----

function app_rows(history) {
  const sums = new Map(); // keeps first-seen order
  for (const d of history) {
    const app = typeof d.app === 'string' && d.app !== '' ? d.app : 'Unknown app';
    sums.set(app, (sums.get(app) ?? 0) + words_of(d));
  }
  // Array.prototype.sort is stable: equal sums keep their first-seen order.
  const list = [...sums].sort((a, b) => b[1] - a[1]);
  const total = list.reduce((n, [, s]) => n + s, 0) || 1;
  const top = list[0]?.[1] || 1;
  const rows = list
    .slice(0, MAX_APPS)
    .map(
      ([app, sum]) => `<div class="app-row" title="${escape_html(`${app}: ${sum} words`)}">
        <span class="app-name">${escape_html(app)}</span>
        <span class="app-track"><span class="app-fill" style="width: ${(sum / top) * 100}%"></span></span>
        <span class="app-share">${Math.round((sum / total) * 100)}%</span>
      </div>`,
    )
    .join('');
  return { count: list.length, rows };
}

// ---- heatmap ----

function draw_heatmap(history, now) {
  const per_day = new Map();
  for (const d of history) {
    const key = day_key(d.at);
    per_day.set(key, (per_day.get(key) ?? 0) + words_of(d));
  }
  const top = Math.max(1, ...per_day.values());

  const today = new Date(now);
  today.setHours(0, 0, 0, 0);
  const first = new Date(today);
  first.setDate(first.getDate() - today.getDay() - (WEEKS - 1) * 7);

  const cells = [];
  const months = [];
  let last_month = null;
  let last_label = null;
  for (let col = 0; col < WEEKS; col += 1) {
    const sunday = new Date(first.getFullYear(), first.getMonth(), first.getDate() + col * 7);
    const month = sunday.getFullYear() * 12 + sunday.getMonth();
    if (month !== last_month) {
      last_month = month;
      if (last_label === null || col - last_label >= 3) {
        last_label = col;
        const name = sunday.toLocaleDateString(undefined, { month: 'short' });
        months.push(`<span style="left: ${(col / WEEKS) * 100}%">${escape_html(name)}</span>`);
      }
    }
    for (let row = 0; row < 7; row += 1) {
      const day = new Date(sunday.getFullYear(), sunday.getMonth(), sunday.getDate() + row);
      if (day.getTime() > today.getTime()) {
        cells.push('<i class="heat-cell future"></i>');
        continue;
      }
      const p = per_day.get(day_key(day.getTime())) ?? 0;
      const level = p === 0 ? 0 : Math.min(4, Math.ceil((p / top) * 4));
      const date = day.toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
      cells.push(`<i class="heat-cell lvl-${level}" data-tip="${escape_html(`${date} · ${p} words`)}"></i>`);
    }
  }
  $('heat-cells').innerHTML = cells.join('');
  $('heat-months').innerHTML = months.join('');
}

function show_tip(cell) {
  const tip = $('heat-tip');
  const box = cell.getBoundingClientRect();
  tip.textContent = cell.dataset.tip;
  tip.style.left = `${box.left + box.width / 2}px`;
  tip.style.top = `${box.top - 8}px`;
  tip.hidden = false;
}

function hide_tip() {
  $('heat-tip').hidden = true;
}

// ---- page ----

function draw_insights() {
  const history = state.history;
  const empty = history.length === 0;
  $('insights-empty').hidden = !empty;
  $('insights-body').hidden = empty;
  if (empty) {
    hide_tip();
    return;
  }
  const now = Date.now();
  const stats = history_stats(history, now);

  $('ins-wpm').textContent = String(stats.wpm);
  $('ins-gauge').innerHTML = gauge_svg(stats.wpm);

  const fixes = history.reduce((n, d) => n + (Number(d.dictionary_fixes) || 0), 0);
  $('ins-fixes').textContent = format_count(fixes);
  $('ins-fix-line').textContent = fixes === 1 ? `${fixes} dictionary fix` : `${fixes} dictionary fixes`;

  const today = day_key(now);
  const today_words = history.filter((d) => day_key(d.at) === today).reduce((n, d) => n + words_of(d), 0);
  $('ins-words').textContent = format_count(stats.words);
  $('ins-today').textContent = `${format_count(today_words)} words`;
  $('ins-saved').textContent = format_minutes(Math.max(0, stats.words / TYPING_WPM - stats.minutes));

  const apps = app_rows(history);
  $('ins-app-count').textContent = `Apps used | ${apps.count}`;
  $('ins-apps').innerHTML = apps.rows;

  $('ins-streak').textContent = `${stats.streak} day streak`;
  $('ins-longest').textContent = stats.longest === 1 ? `Longest streak | ${stats.longest} day` : `Longest streak | ${stats.longest} days`;

  hide_tip();
  draw_heatmap(history, now);
}

export function init_insights_page() {
  const cells = $('heat-cells');
  cells.addEventListener('pointerover', (event) => {
    const cell = event.target instanceof Element ? event.target.closest('.heat-cell[data-tip]') : null;
    if (cell) show_tip(cell);
  });
  cells.addEventListener('pointerout', (event) => {
    const cell = event.target instanceof Element ? event.target.closest('.heat-cell[data-tip]') : null;
    if (cell) hide_tip();
  });
  register_render('insights', draw_insights);
}
