// Page "settings": tabs General, Account (drawn by the account module),
// Privacy and About.
import { invoke } from '../event.js';
import {
  state,
  effective_engine,
  effective_model,
  engine_name,
  model_name,
  auto_model,
  microphone_state,
  cloud_available,
  is_macos,
} from '../state.js';
import { escape_html } from '../format.js';
import { change_settings, register_render, provide, call_hook } from '../frame.js';
import { show_toast } from '../toast.js';
import { open_shortcuts } from '../dialogs.js';
import { write_key_chips } from '../keys.js';
import { draw_status_card } from '../status_card.js';
import { PERMISSION_CARDS, card_words, hotkey_route_words } from '../permission_cards.js';

const $ = (id) => document.getElementById(id);

export const LANGUAGES = [
  ['', 'Auto-detect'],
  ['en', 'English'],
  ['hi', 'Hindi'],
  ['bn', 'Bengali'],
  ['gu', 'Gujarati'],
  ['kn', 'Kannada'],
  ['ml', 'Malayalam'],
  ['mr', 'Marathi'],
  ['or', 'Odia'],
  ['pa', 'Punjabi'],
  ['ta', 'Tamil'],
  ['te', 'Telugu'],
  ['ur', 'Urdu'],
  ['es', 'Spanish'],
  ['fr', 'French'],
  ['de', 'German'],
  ['pt', 'Portuguese'],
  ['it', 'Italian'],
  ['nl', 'Dutch'],
  ['ru', 'Russian'],
  ['ja', 'Japanese'],
  ['ko', 'Korean'],
  ['zh', 'Chinese'],
  ['ar', 'Arabic'],
];

const CLOUD_ENGINES = [
  {
    id: 'sarvam',
    name: 'Quillora Ultra',
    description:
      'Multilingual cloud speech: Hindi, Marathi, Tamil, Telugu, Bengali, Gujarati, Kannada, Malayalam, Punjabi, Odia, Urdu, Assamese and English, including mixed speech like Hinglish.',
  },
];

// The Mac's own names for its privacy permissions; elsewhere the rows say
// what the guide's cards say, with what this desktop uses for each.
const MAC_PERMISSION_ROWS = [
  { kind: 'microphone', name: 'Microphone', purpose: 'audio recording' },
  { kind: 'accessibility', name: 'Accessibility', purpose: 'text injection' },
  { kind: 'input_monitoring', name: 'Input Monitoring', purpose: 'global hotkey' },
];

function permission_rows() {
  if (is_macos()) return MAC_PERMISSION_ROWS.map((row) => ({ ...row, granted_text: 'Granted' }));
  return PERMISSION_CARDS.map((card) => ({
    kind: card.kind,
    name: permission_state(card.kind) === true ? card.granted : card.missing,
    purpose: card.line,
    granted_text: '✓',
  }));
}

const cloud_engines = () => (cloud_available() ? CLOUD_ENGINES : []);

let name_dirty = false; // the name field was typed in since the last commit

// ---- tabs ----

function show_tab(tab) {
  for (const btn of document.querySelectorAll('[data-settings-tab]')) {
    const active = btn.dataset.settingsTab === tab;
    btn.classList.toggle('active', active);
    btn.setAttribute('aria-selected', String(active));
  }
  for (const pane of document.querySelectorAll('[data-settings-pane]')) {
    pane.hidden = pane.dataset.settingsPane !== tab;
  }
}

// ---- tab General ----

function draw_language_select() {
  const select = $('language-select');
  if (!select.options.length) {
    for (const [value, label] of LANGUAGES) select.add(new Option(label, value));
  }
  const code = state.settings?.stt_language ?? '';
  const known = LANGUAGES.some(([value]) => value === code);
  if (code && !known && ![...select.options].some((o) => o.value === code)) {
    select.add(new Option(code, code));
  }
  select.value = code;
}

function draw_general() {
  const s = state.settings ?? {};
  const local = s.stt_provider === 'local';
  $('engine-local').classList.toggle('selected', local);
  $('engine-cloud').classList.toggle('selected', !local);
  $('engine-local').setAttribute('aria-pressed', String(local));
  $('engine-cloud').setAttribute('aria-pressed', String(!local));

  const available = cloud_available();
  $('engine-local-block').hidden = !local;
  $('engine-cloud-block').hidden = local || !available;
  $('engine-signin-notice').hidden = local || available;

  if (local) {
    const select = $('model-select');
    const options = [
      `<option value="auto">Automatic (${escape_html(model_name(auto_model()))})</option>`,
      ...state.models.map(
        (m) =>
          `<option value="${escape_html(m.id)}">${escape_html(m.name)}${m.downloaded ? '' : ' · not downloaded'}</option>`,
      ),
    ];
    select.innerHTML = options.join('');
    select.value = s.local_model ?? 'auto';
    const id = effective_model();
    const name = escape_html(model_name(id));
    const ready = !!state.models.find((m) => m.id === id)?.downloaded;
    $('model-hint').innerHTML = ready
      ? `${name} is downloaded and ready. Runs entirely on this computer.`
      : `${name} isn't downloaded yet. <a href="#" class="link" data-goto="models:local">Download it in Models</a>.`;
  } else if (available) {
    const select = $('provider-select');
    select.innerHTML = cloud_engines()
      .map((e) => `<option value="${escape_html(e.id)}">${escape_html(e.name)}</option>`)
      .join('');
    select.value = s.stt_provider;
    $('provider-desc').textContent =
      cloud_engines().find((e) => e.id === s.stt_provider)?.description ?? '';
  }

  draw_language_select();

  write_key_chips($('page-settings'));
  $('settings-max-recording').textContent = `${s.max_recording_mins} min`;
  draw_hotkey_route();

  const name_field = $('settings-name');
  if (document.activeElement !== name_field) {
    name_field.value = s.user_name ?? '';
    name_dirty = false;
  }
}

function choose_cloud() {
  const list = cloud_engines();
  const current = state.settings?.stt_provider;
  let provider;
  if (current !== 'local' && list.some((e) => e.id === current)) provider = current;
  else provider = list[0]?.id ?? 'sarvam';
  // Nobody signed in: save quietly, the notice says what is missing.
  change_settings({ stt_provider: provider }, { quiet: list.length === 0 });
}

function commit_name() {
  if (!name_dirty) return;
  name_dirty = false;
  change_settings({ user_name: $('settings-name').value.trim() });
}

// ---- launch at login ----

export function set_launch_switch(enabled) {
  $('launch-switch').checked = !!enabled;
}

async function on_launch_switch(event) {
  const enabled = event.target.checked;
  try {
    await invoke('set_launch_at_login', { enabled });
    show_toast(enabled ? 'Will start at login' : "Won't start at login");
  } catch (err) {
    event.target.checked = !enabled;
    show_toast(err, true);
  }
}

// ---- permissions ----

function permission_state(kind) {
  return kind === 'microphone' ? microphone_state() : !!state.permissions[kind];
}

function draw_permission_rows() {
  $('settings-permissions').replaceChildren(
    ...permission_rows().map((row) => {
      const el = document.createElement('div');
      el.className = 'perm-row';
      el.dataset.kind = row.kind;
      const label = document.createElement('span');
      const purpose = document.createElement('span');
      purpose.className = 'faint';
      purpose.textContent = row.purpose;
      label.append(`${row.name} — `, purpose);
      el.append(label);
      const st = permission_state(row.kind);
      const words = card_words(row.kind, state.permissions);
      const via = words?.via;
      if (via) {
        // A Wayland desktop names the mechanism it offers.
        const line = document.createElement('span');
        line.className = 'perm-via faint';
        line.textContent = via;
        label.append(line);
      }
      const note = st === true ? '' : words?.note;
      if (note) {
        // A Wayland desktop says what is missing and how to fix it.
        const line = document.createElement('span');
        line.className = 'perm-how faint';
        line.textContent = note;
        label.append(line);
      }
      if (st === true) {
        const badge = document.createElement('span');
        badge.className = 'badge ok';
        badge.textContent = row.granted_text;
        el.append(badge);
      } else {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'btn soft small';
        button.dataset.permission = row.kind;
        button.textContent = st == null ? 'Check' : 'Grant';
        el.append(button);
      }
      return el;
    }),
  );
}

// How the hotkey reaches the app where the desktop hides keys from it
// (Wayland); nothing on X11.
const HOTKEY_IDS = ['fn', 'right_command', 'right_option', 'right_control'];

function draw_hotkey_route() {
  const route = state.hotkey_route;
  const line = $('settings-hotkey-route');
  const chord = route?.chords?.[Math.max(0, HOTKEY_IDS.indexOf(state.settings?.hotkey))] ?? '';
  const text = hotkey_route_words(route, chord);
  line.textContent = text;
  line.hidden = !text;
}

async function fetch_hotkey_route() {
  try {
    state.hotkey_route = await invoke('get_hotkey_route');
  } catch {
    state.hotkey_route = null;
  }
  draw_hotkey_route();
}

export async function fetch_permissions() {
  if (state.hotkey_route === undefined) fetch_hotkey_route();
  try {
    state.permissions = await invoke('get_permissions');
  } catch (err) {
    show_toast(err, true);
    return;
  }
  draw_permission_rows();
  draw_status_card();
}

async function on_permission_button(kind) {
  if (kind === 'microphone') {
    let answer = false;
    try {
      answer = !!(await invoke('request_microphone'));
    } catch {
      answer = false;
    }
    state.mic_answer = answer;
  } else {
    try {
      await invoke('request_permission', { kind });
    } catch (err) {
      show_toast(err, true);
    }
  }
  setTimeout(fetch_permissions, 1500);
}

// ---- tab Privacy ----

function draw_privacy() {
  const s = state.settings ?? {};
  $('save-history-switch').checked = !!s.save_history;
  const engine = effective_engine();
  const facts = [];
  if (engine === 'local') {
    facts.push('<b>Audio never leaves this computer.</b> Speech is transcribed on-device.');
  } else {
    facts.push(
      `<b>Audio is sent to ${escape_html(engine_name(engine))}</b> to be transcribed. This app keeps no recordings.`,
    );
  }
  facts.push(
    s.save_history
      ? 'Dictation text is saved on this computer for your history and Insights.'
      : "Only word counts and timings are saved; the text isn't stored.",
  );
  facts.push(engine === 'local' ? 'No analytics or usage data is sent anywhere.' : 'No analytics are sent.');
  $('privacy-facts').innerHTML = facts.map((f) => `<li>${f}</li>`).join('');

  const n = state.history.length;
  if (n === 0) $('history-count').textContent = 'Nothing stored yet.';
  else if (n === 1) $('history-count').textContent = '1 dictation stored on this computer.';
  else $('history-count').textContent = `${n.toLocaleString()} dictations stored on this computer.`;
  $('clear-history').disabled = n === 0;
}

// ---- tab About ----

export function set_app_info(info) {
  $('about-version').textContent = `Quillora v${info?.version ?? ''}`;
  $('data-folder-path').textContent = String(info?.data_dir ?? '');
}

function draw_about_howto() {
  write_key_chips($('about-howto'));
}

// ---- wiring ----

export function init_settings_page() {
  for (const btn of document.querySelectorAll('[data-settings-tab]')) {
    btn.addEventListener('click', () => show_tab(btn.dataset.settingsTab));
  }

  $('engine-local').addEventListener('click', () => change_settings({ stt_provider: 'local' }));
  $('engine-cloud').addEventListener('click', choose_cloud);
  $('model-select').addEventListener('change', (e) => change_settings({ local_model: e.target.value }));
  $('provider-select').addEventListener('change', (e) => change_settings({ stt_provider: e.target.value }));
  $('language-select').addEventListener('change', (e) => change_settings({ stt_language: e.target.value }));
  $('settings-edit-shortcuts').addEventListener('click', open_shortcuts);
  $('launch-switch').addEventListener('change', on_launch_switch);

  const name_field = $('settings-name');
  name_field.addEventListener('input', () => {
    name_dirty = true;
  });
  name_field.addEventListener('change', commit_name);
  name_field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      commit_name();
    }
  });

  $('settings-permissions').addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-permission]') : null;
    if (button) on_permission_button(button.dataset.permission);
  });

  $('save-history-switch').addEventListener('change', (e) =>
    change_settings({ save_history: e.target.checked }),
  );
  $('clear-history').addEventListener('click', () => call_hook('clear_all_history'));
  $('data-folder').addEventListener('click', () => {
    invoke('reveal_data_folder').catch((err) => show_toast(err, true));
  });

  register_render('settings_general', draw_general);
  register_render('settings_privacy', draw_privacy);
  register_render('about_howto', draw_about_howto);
  provide('tab:settings', show_tab);
  provide('fetch_permissions', fetch_permissions);
}
