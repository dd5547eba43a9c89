// HUD of the overlay window: listens only, never calls a command.
import { listen } from './event.js';
import './overlay.css';

const AUTO_HIDE_DONE_MS = 700;
const AUTO_HIDE_ERROR_MS = 4500;
const LIVE_TEXT_MAX = 160;
const BAR_COUNT = 11;

const pill = document.getElementById('pill');
const bubble = document.getElementById('bubble');
const wave = document.getElementById('wave');
const pill_text = document.getElementById('pill-text');
const timer = document.getElementById('timer');

for (let i = 0; i < BAR_COUNT; i += 1) wave.appendChild(document.createElement('i'));
const bars = Array.from(wave.children);

let hud_state = 'hidden';
let hide_timeout = null;
let locked_timer = null;
let m = 0;

function hide(el) {
  el.classList.add('hidden');
}

function show(el) {
  el.classList.remove('hidden');
}

// Minutes unpadded, seconds two digits: 0:07, 12:30, 20:00.
function format_elapsed(secs) {
  const s = Math.max(0, Math.floor(secs));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The engine sends the limit as whole minutes in decimal digits; anything
// else (empty, not a number, 0) means the recording has no limit.
function limit_seconds(message) {
  const text = typeof message === 'string' ? message.trim() : '';
  if (text === '') return 0;
  const mins = Number(text);
  return Number.isFinite(mins) && mins > 0 ? mins * 60 : 0;
}

function start_locked_timer(message) {
  const limit = limit_seconds(message);
  const started = Date.now();
  const tick = () => {
    const elapsed = format_elapsed((Date.now() - started) / 1000);
    timer.textContent = limit > 0 ? `${elapsed} / ${format_elapsed(limit)}` : elapsed;
  };
  tick();
  locked_timer = setInterval(tick, 1000);
}

function on_hud(payload) {
  const state = payload && typeof payload.state === 'string' ? payload.state : 'hidden';
  const message = payload && typeof payload.message === 'string' ? payload.message : '';

  if (hide_timeout !== null) {
    clearTimeout(hide_timeout);
    hide_timeout = null;
  }
  if (locked_timer !== null) {
    clearInterval(locked_timer);
    locked_timer = null;
  }
  const was_recording = hud_state === 'listening' || hud_state === 'locked';
  hud_state = state;
  if (state !== 'listening' && state !== 'locked') pill.style.setProperty('--lvl', '0');
  pill.dataset.state = state;
  pill.classList.toggle('error', state === 'error');

  const auto_hide = (ms) => {
    hide_timeout = setTimeout(() => {
      hide_timeout = null;
      hide(pill);
      hide(bubble);
    }, ms);
  };

  switch (state) {
    case 'hidden':
      hide(pill);
      hide(bubble);
      return;
    case 'listening':
      if (!was_recording) hide(bubble);
      break;
    case 'locked':
      start_locked_timer(message);
      break;
    case 'done':
      auto_hide(AUTO_HIDE_DONE_MS);
      break;
    case 'error':
      hide(bubble);
      pill_text.textContent = message || 'Something went wrong';
      auto_hide(AUTO_HIDE_ERROR_MS);
      break;
    default:
      break;
  }
  show(pill);
}

function on_level(value) {
  const v = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  m = 0.5 * m + 0.5 * Math.min(1, 9 * v);
  for (let i = 0; i < BAR_COUNT; i += 1) {
    const w = 1 - Math.abs(i - 5) / 5;
    const r = Math.random();
    const h = 3 + m * 15 * (0.4 + 0.6 * w) * (0.7 + 0.6 * r);
    bars[i].style.height = `${h.toFixed(1)}px`;
  }
  pill.style.setProperty('--lvl', m.toFixed(3));
}

function on_live_text(value) {
  if (hud_state !== 'listening' && hud_state !== 'locked' && hud_state !== 'thinking') return;
  const text = typeof value === 'string' ? value.trim() : '';
  if (text === '') {
    hide(bubble);
    return;
  }
  bubble.textContent = text.length > LIVE_TEXT_MAX ? `…${text.slice(-LIVE_TEXT_MAX)}` : text;
  show(bubble);
}

// The native side unmaps the window once the pill has faded; a busy machine
// may do it mid-fade, and a hidden page gets no frames to end its fades with.
// End them now rather than leave them pending until the next dictation.
function on_visibility() {
  if (document.visibilityState !== 'hidden') return;
  for (const a of document.getAnimations()) {
    if (a.effect && a.effect.getComputedTiming().endTime !== Infinity) a.finish();
  }
}

document.addEventListener('visibilitychange', on_visibility);
listen('hud', on_hud);
listen('level', on_level);
listen('live-text', on_live_text);
