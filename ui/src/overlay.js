// HUD of the overlay window: listens only, never calls a command.
import { listen } from './event.js';
import './overlay.css';

const AUTO_HIDE_DONE_MS = 700;
const AUTO_HIDE_ERROR_MS = 4500;
// The "busy" notice (a press while the last dictation is still at work)
// shows this long, then the pill goes back to what it showed.
const BUSY_NOTICE_MS = 1500;
const LIVE_TEXT_MAX = 160;
const BAR_COUNT = 11;
// One drawing tick for everything that moves, the level included: 12 frames
// a second. Without GL each frame costs the web process a few milliseconds
// however little changed, so level events only feed the next frame, and the
// glow, the largest thing drawn, changes at most every GLOW_MS.
const FRAME_MS = 83;
const GLOW_MS = 250;
const RING_TURN_MS = { thinking: 1100 };
const RING_TURN_DEFAULT_MS = 3200;
const ORB_HUE_MS = 4000;
const ORB_BREATHE_MS = 1600;
const DOT_HOP_MS = 900;
const DOT_DELAY_MS = 120;

const pill = document.getElementById('pill');
const bubble = document.getElementById('bubble');
const wave = document.getElementById('wave');
const pill_text = document.getElementById('pill-text');
const timer = document.getElementById('timer');
const orb = document.getElementById('orb');
const ring = pill.querySelector('.ring');
const glow = pill.querySelector('.glow');
const dots = Array.from(document.getElementById('dots').children);

for (let i = 0; i < BAR_COUNT; i += 1) wave.appendChild(document.createElement('i'));
const bars = Array.from(wave.children);

let hud_state = 'hidden';
let hide_timeout = null;
let locked_timer = null;
let m = 0;
let level_pending = false; // a level event came since the last frame
let glow_since = -Infinity; // when the glow layer last changed

// The drawing tick's state: the next frame's timeout, when the last frame
// was drawn, the ring's angle and when the current state began.
let frame_timeout = null;
let last_frame = 0;
let turn = 0;
let state_since = 0;

function hide(el) {
  el.classList.add('hidden');
}

function show(el) {
  el.classList.remove('hidden');
}

// CSS ease-in-out, cubic-bezier(.42, 0, .58, 1): the curve's y at x.
function ease_in_out(x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const bezier = (t, a, b) => 3 * a * (1 - t) ** 2 * t + 3 * b * (1 - t) * t * t + t ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 20; i += 1) {
    const mid = (lo + hi) / 2;
    if (bezier(mid, 0.42, 0.58) < x) lo = mid;
    else hi = mid;
  }
  return bezier((lo + hi) / 2, 0, 1);
}

// 0 -> 1 -> 0 over one period, eased: the shape of a 50 % keyframe.
function swing(elapsed_ms, period_ms) {
  if (elapsed_ms < 0) return 0;
  const p = (elapsed_ms % period_ms) / period_ms;
  return p < 0.5 ? ease_in_out(p * 2) : 1 - ease_in_out((p - 0.5) * 2);
}

const recording = () => hud_state === 'listening' || hud_state === 'locked';

// The wave and --lvl for the smoothed level, with fresh random heights.
function draw_level() {
  for (let i = 0; i < BAR_COUNT; i += 1) {
    const w = 1 - Math.abs(i - 5) / 5;
    const r = Math.random();
    const h = 3 + m * 15 * (0.4 + 0.6 * w) * (0.7 + 0.6 * r);
    bars[i].style.height = `${h.toFixed(1)}px`;
  }
  set_level(m.toFixed(3));
}

// Draws one frame of everything that moves in the current state.
function draw_frame() {
  if (level_pending) {
    level_pending = false;
    draw_level();
  } else if (recording()) {
    set_glow(m);
  }
  const now = performance.now();
  const dt = last_frame ? Math.min(now - last_frame, 250) : 0;
  last_frame = now;
  const since = now - state_since;
  turn = (turn + (dt / (RING_TURN_MS[hud_state] ?? RING_TURN_DEFAULT_MS)) * 360) % 360;
  ring.style.setProperty('--turn', `${turn.toFixed(1)}deg`);
  if (recording()) {
    const p = (since % ORB_HUE_MS) / ORB_HUE_MS;
    orb.style.setProperty('--hue', (p < 0.5 ? 2 * p : 2 - 2 * p).toFixed(3));
    orb.style.opacity = hud_state === 'locked' ? (1 - 0.45 * swing(since, ORB_BREATHE_MS)).toFixed(3) : '';
  } else if (hud_state === 'thinking' || pill.dataset.state === 'busy') {
    dots.forEach((dot, i) => {
      const e = swing(since - i * DOT_DELAY_MS, DOT_HOP_MS);
      dot.style.transform = `translateY(${(-4 * e).toFixed(2)}px)`;
      dot.style.opacity = (0.45 + 0.55 * e).toFixed(3);
    });
  }
}

function schedule_frame() {
  if (frame_timeout !== null) clearTimeout(frame_timeout);
  frame_timeout = setTimeout(() => {
    frame_timeout = null;
    draw_frame();
    schedule_frame();
  }, FRAME_MS);
}

function start_ticking() {
  state_since = performance.now();
  last_frame = 0;
  draw_frame();
  schedule_frame();
}

function stop_ticking() {
  if (frame_timeout !== null) clearTimeout(frame_timeout);
  frame_timeout = null;
}

// The smoothed level on the pill, the orb, and the glow layer in eighths;
// a glow change held back by GLOW_MS lands with a later frame.
function set_level(text) {
  pill.style.setProperty('--lvl', text);
  orb.style.setProperty('--lvl', text);
  set_glow(Number(text));
}

// The glow layer's opacity: the level in eighths.
function set_glow(level) {
  const g = String(Math.round(level * 8) / 8);
  if (glow.style.opacity === g) return;
  const now = performance.now();
  if (g !== '0' && now - glow_since < GLOW_MS) return;
  glow_since = now;
  glow.style.opacity = g;
}

function hide_pill() {
  stop_ticking();
  hide(pill);
  hide(bubble);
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

// A notice over the current state, which it leaves as it was: after it the
// thinking pill comes back, anything else hides.
function show_busy_notice(message) {
  if (hide_timeout !== null) clearTimeout(hide_timeout);
  const back_to = hud_state;
  pill.dataset.state = 'busy';
  pill.classList.remove('error');
  pill_text.textContent = message || 'Still transcribing';
  show(pill);
  start_ticking();
  hide_timeout = setTimeout(() => {
    hide_timeout = null;
    if (back_to === 'thinking') {
      pill.dataset.state = back_to;
      start_ticking();
    } else {
      hide_pill();
    }
  }, BUSY_NOTICE_MS);
}

function on_hud(payload) {
  const state = payload && typeof payload.state === 'string' ? payload.state : 'hidden';
  const message = payload && typeof payload.message === 'string' ? payload.message : '';
  if (state === 'busy') {
    show_busy_notice(message);
    return;
  }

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
  if (state !== 'listening' && state !== 'locked') {
    level_pending = false;
    set_level('0');
  }
  pill.dataset.state = state;
  pill.classList.toggle('error', state === 'error');

  const auto_hide = (ms) => {
    hide_timeout = setTimeout(() => {
      hide_timeout = null;
      hide_pill();
    }, ms);
  };

  switch (state) {
    case 'hidden':
      hide_pill();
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
  start_ticking();
}

// Smooths the level; the next frame draws it (none while the pill is hidden).
function on_level(value) {
  const v = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  m = 0.5 * m + 0.5 * Math.min(1, 9 * v);
  level_pending = true;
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
