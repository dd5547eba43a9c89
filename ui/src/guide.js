// The first-run guide: eight full-window steps in #onboarding. Its last step,
// `signin`, also serves as the forced sign-in screen.
import { invoke } from './event.js';
import {
  state,
  is_macos,
  hotkey_entry,
  microphone_state,
  needs_sign_in,
  effective_model,
} from './state.js';
import { format_size } from './format.js';
import {
  change_settings,
  go_to_page,
  register_render,
  provide,
  call_hook,
  on_event,
} from './frame.js';
import { show_toast } from './toast.js';
import { open_shortcuts } from './dialogs.js';
import { write_key_chips } from './keys.js';
import { PERMISSION_CARDS, card_words } from './permission_cards.js';

const $ = (id) => document.getElementById(id);

const STEPS = [
  { name: 'welcome', group: null, progress: 0 },
  { name: 'permissions', group: 'permissions', progress: 16 },
  { name: 'model', group: 'setup', progress: 28 },
  { name: 'shortcut', group: 'setup', progress: 40 },
  { name: 'practice', group: 'learn', progress: 60 },
  { name: 'nicejob', group: 'learn', progress: 70 },
  { name: 'savings', group: 'personalize', progress: 82 },
  { name: 'signin', group: 'account', progress: 96 },
];
const GROUPS = ['permissions', 'setup', 'learn', 'personalize', 'account'];

const LINES = [
  'Your voice is four times faster than your fingers.',
  "Bolo, likho mat. Speak it, don't type it.",
  'Ideas move at the speed of speech.',
  'Less typing. More thinking.',
  'Hindi, Hinglish or English: just talk.',
  'Give your keyboard the day off.',
  'Say it once. Quillora writes it down.',
];

const TYPING_WPM = 40;

export const guide = {
  step: null, // current step name, null while the guide is closed
  forced: false,
  speed: null, // measured words per minute of the practice dictation
};

let permission_poll = null;
let line_timer = null;
let line_counter = 0; // lives as long as the page: a later download goes on with the next sentence

const step_index = (name) => STEPS.findIndex((s) => s.name === name);

// ---- containers ----

export function show_app() {
  $('onboarding').hidden = true;
  $('app').hidden = false;
}

function show_guide_container() {
  $('app').hidden = true;
  $('onboarding').hidden = false;
}

// ---- operations ----

export function start_guide() {
  show_guide_container();
  guide.forced = false;
  $('ob-name').value = state.settings?.user_name ?? '';
  guide.speed = null;
  go_to_step('welcome');
}

export function show_forced_signin() {
  show_guide_container();
  guide.forced = true;
  go_to_step('signin');
}

function stop_permission_poll() {
  clearInterval(permission_poll);
  permission_poll = null;
}

export function go_to_step(step) {
  guide.step = step;
  for (const section of document.querySelectorAll('#onboarding .ob-step')) {
    section.hidden = section.dataset.step !== step;
  }
  const info = STEPS[step_index(step)];
  $('ob-progress-bar').style.width = `${info.progress}%`;
  const current = info.group ? GROUPS.indexOf(info.group) : -1;
  for (const crumb of document.querySelectorAll('#onboarding [data-crumb]')) {
    const i = GROUPS.indexOf(crumb.dataset.crumb);
    crumb.classList.toggle('done', current >= 0 && i < current);
    crumb.classList.toggle('current', current >= 0 && i === current);
  }

  stop_permission_poll();
  if (step !== 'model') stop_lines();

  switch (step) {
    case 'permissions':
      draw_permission_cards();
      permission_poll = setInterval(poll_permissions, 1500);
      break;
    case 'model':
      draw_model_step();
      break;
    case 'shortcut':
      draw_shortcut_step();
      break;
    case 'practice':
      $('ob-practice-text').focus();
      update_practice_continue();
      break;
    case 'nicejob':
      draw_nicejob();
      break;
    case 'savings':
      draw_savings();
      break;
    case 'signin':
      $('ob-signin-back').hidden = guide.forced;
      call_hook('prepare_signin', { forced: guide.forced });
      break;
  }
}

async function poll_permissions() {
  try {
    state.permissions = await invoke('get_permissions');
  } catch (err) {
    show_toast(err, true);
  }
  if (guide.step === 'permissions') draw_permission_cards();
}

export async function next_step() {
  const from_step = guide.step;
  const from = from_step ? step_index(from_step) : 0;
  let target = STEPS[Math.min(from + 1, STEPS.length - 1)].name;
  if (target === 'nicejob' && guide.speed == null) target = 'savings';
  if (target === 'permissions') {
    try {
      state.permissions = await invoke('get_permissions');
    } catch (err) {
      show_toast(err, true);
    }
    // The user moved on (or back) while the answer was on its way.
    if (guide.step !== from_step) return;
    const p = state.permissions;
    if (p.accessibility && p.input_monitoring && p.microphone) target = 'model';
  }
  go_to_step(target);
}

export function previous_step() {
  const from = guide.step ? step_index(guide.step) : 0;
  let target = STEPS[Math.max(from - 1, 0)].name;
  if (target === 'nicejob' && guide.speed == null) target = 'practice';
  go_to_step(target);
}

export async function finish_guide() {
  if (!state.settings?.onboarded) await change_settings({ onboarded: true }, { quiet: true });
  stop_permission_poll();
  stop_lines();
  guide.step = null;
  guide.forced = false;
  show_app();
  go_to_page('home');
}

// ---- step 2: permissions ----

function missing_notes(p) {
  return ['accessibility', 'input_monitoring'].map((k) => card_words(k, p)?.note).filter(Boolean);
}

function permission_granted(kind) {
  return kind === 'microphone' ? microphone_state() === true : !!state.permissions[kind];
}

export function draw_permission_cards() {
  const box = $('perm-cards');
  box.replaceChildren(
    ...PERMISSION_CARDS.map((card) => {
      const granted = permission_granted(card.kind);
      const row = document.createElement('div');
      row.className = `perm-card${granted ? ' granted' : ''}`;
      row.dataset.kind = card.kind;
      const text = document.createElement('div');
      text.className = 'perm-text';
      const title = document.createElement('b');
      title.textContent = granted ? card.granted : card.missing;
      const line = document.createElement('span');
      line.className = 'muted';
      line.textContent = card.line;
      text.append(title, line);
      // A Wayland desktop names the mechanism it offers for this card.
      const via = card_words(card.kind, state.permissions)?.via;
      if (via) {
        const how = document.createElement('span');
        how.className = 'perm-via faint';
        how.textContent = via;
        text.append(how);
      }
      row.append(text);
      if (granted) {
        const check = document.createElement('span');
        check.className = 'check';
        check.textContent = '✓';
        row.append(check);
      } else {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'btn soft small';
        button.dataset.allow = card.kind;
        button.textContent =
          card.kind === 'microphone' && microphone_state() === false ? 'Try again' : 'Allow';
        row.append(button);
      }
      return row;
    }),
  );

  let note = '';
  const p = state.permissions;
  // The notes send the user to System Settings, which only the Mac has.
  if (is_macos()) {
    if (microphone_state() === false) {
      note =
        'Microphone access is off. Switch Quillora on in System Settings → Privacy & Security → Microphone (it just opened), then click Try again.';
    } else if (!p.accessibility || !p.input_monitoring) {
      note =
        'Quillora already switched on in System Settings from an earlier version? Click Allow here to refresh it, then switch it on again. After Input Monitoring, macOS may ask you to quit and reopen the app.';
    }
  } else {
    // A Wayland desktop says what is missing and how to fix it.
    note = missing_notes(p).join(' ');
  }
  $('perm-note').textContent = note;
}

async function on_allow(kind, button) {
  if (kind === 'microphone') {
    button.disabled = true;
    button.textContent = 'Listening…';
    let answer = false;
    try {
      answer = !!(await invoke('request_microphone'));
    } catch {
      answer = false;
    }
    state.mic_answer = answer;
    draw_permission_cards();
    return;
  }
  // The poll shows the change.
  invoke('request_permission', { kind }).catch((err) => show_toast(err, true));
}

// ---- step 3: model ----

function start_lines() {
  if (line_timer) return;
  $('ob-lines').hidden = false;
  show_next_line();
  line_timer = setInterval(show_next_line, 3800);
}

function stop_lines() {
  clearInterval(line_timer);
  line_timer = null;
  $('ob-lines').hidden = true;
}

function show_next_line() {
  const sentence = LINES[line_counter % LINES.length];
  line_counter += 1;
  const line = document.createElement('p');
  line.className = 'rotating-line';
  sentence.split(' ').forEach((word, i) => {
    const span = document.createElement('span');
    span.className = 'line-word';
    span.style.animationDelay = `${i * 110}ms`;
    span.textContent = word;
    line.append(span, ' ');
  });
  $('ob-lines').replaceChildren(line);
}

export function draw_model_step() {
  const id = effective_model();
  const model = state.models.find((m) => m.id === id);
  const action = $('ob-model-action');
  const progress_line = $('ob-model-progress');
  const skip = $('ob-model-skip');
  const cont = $('ob-model-continue');
  if (!model) {
    $('ob-model-name').textContent = '';
    $('ob-model-desc').textContent = '';
    action.replaceChildren();
    progress_line.hidden = true;
    stop_lines();
    cont.disabled = true;
    return;
  }
  $('ob-model-name').textContent = model.name;
  $('ob-model-desc').textContent = `${model.description} ${format_size(model.size_mb)}, downloaded once.`;
  const downloading = state.progress.has(id) && !model.downloaded;
  if (model.downloaded) {
    action.hidden = false;
    const check = document.createElement('span');
    check.className = 'check';
    check.textContent = '✓';
    const ready = document.createElement('b');
    ready.textContent = 'Downloaded and ready.';
    action.replaceChildren(check, ' ', ready);
    progress_line.hidden = true;
    stop_lines();
    cont.disabled = false;
    skip.hidden = true;
  } else if (!downloading) {
    action.hidden = false;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn primary';
    button.textContent = `Download ${model.name} (${format_size(model.size_mb)})`;
    button.addEventListener('click', () => call_hook('download_model', id));
    action.replaceChildren(button);
    progress_line.hidden = true;
    stop_lines();
    cont.disabled = true;
    skip.hidden = false;
  } else {
    action.hidden = true;
    start_lines();
    const percent = Math.round((state.progress.get(id) ?? 0) * 100);
    progress_line.textContent = `Downloading ${model.name}… ${percent}%`;
    progress_line.hidden = false;
    cont.disabled = true;
    skip.hidden = false;
  }
}

// ---- step 4: shortcut ----

function draw_shortcut_step() {
  const entry = hotkey_entry();
  write_key_chips($('onboarding'));
  $('ob-keycap-symbol').textContent = entry.symbol;
  $('ob-keycap-name').textContent = entry.name;
}

// ---- step 5: practice ----

function update_practice_continue() {
  $('ob-practice-continue').disabled = !$('ob-practice-text').value.trim();
}

// Called by the history refresh when a dictation was added during practice.
export function practice_measure(record) {
  if (guide.step !== 'practice' || !record) return;
  const secs = Number(record.audio_secs) || 0;
  const words = Number(record.words) || 0;
  if (secs >= 1.5 && words >= 3) guide.speed = words / (secs / 60);
  setTimeout(update_practice_continue, 50);
}

// ---- step 6: nicejob ----

function ratio_text(v) {
  const r = v / TYPING_WPM;
  if (r >= 10) return `${Math.round(r)}×`;
  const s = r.toFixed(1);
  return `${s.endsWith('.0') ? s.slice(0, -2) : s}×`;
}

function draw_nicejob() {
  const v = guide.speed == null ? 0 : Math.round(guide.speed);
  const t = Math.max(v, TYPING_WPM);
  const name = state.settings?.user_name ?? '';
  $('ob-voice-label').textContent = name ? `${name}'s voice` : 'Your voice';
  const voice = $('ob-voice-bar');
  voice.textContent = `${v} words/min`;
  voice.style.width = `${Math.max(30, (v / t) * 92)}%`;
  const typing = $('ob-typing-bar');
  typing.textContent = `${TYPING_WPM} words/min`;
  typing.style.width = `${Math.max(22, (TYPING_WPM / t) * 92)}%`;
  $('ob-ratio').textContent = ratio_text(v);
}

// ---- step 7: savings ----

function draw_savings() {
  const h = Number($('ob-typing-hours').value) || 4;
  const speed = guide.speed;
  const s = speed != null && speed > TYPING_WPM ? speed : 130;
  const hours = Math.max(1, Math.round(h * 7 * (1 - TYPING_WPM / s)));
  $('ob-hours').textContent = String(hours);
  $('ob-typing-hours-text').textContent = h === 1 ? '1 hour' : `${h} hours`;
  $('ob-basis').textContent =
    speed != null
      ? `Based on your ${Math.round(speed)} words/min against typing at ${TYPING_WPM}.`
      : `Based on speaking at a typical 130 words/min against typing at ${TYPING_WPM}.`;
  $('ob-savings-next').textContent = needs_sign_in() ? 'Continue' : 'Start dictating';
}

// ---- wiring ----

let getting_started = false;

// One press, one step: presses while the name is saving are ignored, and a
// press whose step was left meanwhile moves nothing.
async function on_get_started() {
  if (getting_started || guide.step !== 'welcome') return;
  getting_started = true;
  try {
    const name = $('ob-name').value.trim();
    if (name !== (state.settings?.user_name ?? '')) {
      await change_settings({ user_name: name }, { quiet: true });
    }
    if (guide.step === 'welcome') await next_step();
  } finally {
    getting_started = false;
  }
}

export function init_guide() {
  const root = $('onboarding');
  root.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const nav = target?.closest('[data-guide]');
    if (nav && !nav.disabled) {
      if (nav.dataset.guide === 'next') next_step();
      else if (nav.dataset.guide === 'back') previous_step();
      return;
    }
    const allow = target?.closest('[data-allow]');
    if (allow) on_allow(allow.dataset.allow, allow);
  });

  $('ob-get-started').addEventListener('click', on_get_started);
  $('ob-name').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      $('ob-get-started').click();
    }
  });

  $('ob-edit-shortcut').addEventListener('click', open_shortcuts);
  $('ob-shortcut-no').addEventListener('click', () => {
    $('ob-shortcut-help').hidden = false;
  });

  $('ob-practice-text').addEventListener('input', update_practice_continue);
  $('ob-practice-again').addEventListener('click', () => {
    $('ob-practice-text').value = '';
    guide.speed = null;
    update_practice_continue();
    $('ob-practice-text').focus();
  });
  $('ob-practice-skip').addEventListener('click', () => go_to_step('savings'));

  $('ob-typing-hours').addEventListener('input', draw_savings);
  $('ob-savings-next').addEventListener('click', () => {
    if (needs_sign_in()) go_to_step('signin');
    else finish_guide();
  });

  $('replay-setup').addEventListener('click', start_guide);

  on_event('hotkey-state', (down) => {
    $('ob-keycap').classList.toggle('pressed', down === true);
  });

  register_render('guide', () => {
    if (guide.step === 'shortcut') draw_shortcut_step();
    else if (guide.step === 'model') draw_model_step();
  });

  provide('finish_guide', finish_guide);
  provide('show_forced_signin', show_forced_signin);
  provide('start_guide', start_guide);
  provide('guide_step', () => guide.step);
  provide('guide_forced', () => guide.forced);
  provide('practice_measure', practice_measure);
  provide('draw_guide_model_step', () => {
    if (guide.step === 'model') draw_model_step();
  });
}

// Window focus: the permission step draws its cards again.
export function on_window_focus_guide() {
  if (guide.step === 'permissions') draw_permission_cards();
}
