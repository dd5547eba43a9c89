// The page state every screen reads, and the values derived from it.

export const state = {
  platform: 'macos',
  settings: null, // the page's copy of the whole Settings record
  models: [], // local_models answer
  ram_gb: 0,
  history: [], // oldest first, as stored
  permissions: { accessibility: false, input_monitoring: false, microphone: false },
  mic_answer: null, // last request_microphone answer: null (never asked), true or false
  auth: { configured: false, user: null },
  progress: new Map(), // model id -> fraction 0..1 of a running download
  app_info: null, // { version, data_dir }
};

const HOTKEYS = {
  macos: [
    { id: 'fn', label: 'Fn (🌐)', short: 'fn', symbol: 'fn', name: 'function' },
    { id: 'right_command', label: 'Right Command (⌘)', short: 'Right ⌘', symbol: '⌘', name: 'command' },
    { id: 'right_option', label: 'Right Option (⌥)', short: 'Right ⌥', symbol: '⌥', name: 'option' },
    { id: 'right_control', label: 'Right Control (⌃)', short: 'Right ⌃', symbol: '⌃', name: 'control' },
  ],
  // There is no Fn key to listen to on Linux: `fn` and `right_control` both
  // listen to Right Ctrl, so one entry stands for both and a settings file
  // holding either shows it.
  linux: [
    { id: 'fn', also: ['right_control'], label: 'Right Ctrl', short: 'Right Ctrl', symbol: 'Ctrl', name: 'control' },
    { id: 'right_command', label: 'Right Super', short: 'Right Super', symbol: 'Super', name: 'super' },
    { id: 'right_option', label: 'Right Alt', short: 'Right Alt', symbol: 'Alt', name: 'alt' },
  ],
};

export function is_macos() {
  return state.platform === 'macos';
}

export function hotkey_table() {
  return state.platform === 'linux' ? HOTKEYS.linux : HOTKEYS.macos;
}

export function hotkey_entry() {
  const table = hotkey_table();
  const hotkey = state.settings?.hotkey;
  return table.find((row) => row.id === hotkey || row.also?.includes(hotkey)) ?? table[0];
}

// Texts written for the Mac read "computer" elsewhere.
export function platform_text(text) {
  return is_macos() ? text : text.replace(/\bMac\b/g, 'computer');
}

export function microphone_state() {
  return state.permissions.microphone ? true : state.mic_answer;
}

export function needs_sign_in() {
  return !!state.auth.configured && !state.auth.user;
}

export function cloud_available() {
  return !!state.auth.configured && !!state.auth.user;
}

export function effective_engine() {
  const provider = state.settings?.stt_provider ?? 'local';
  if (provider === 'local' || !cloud_available()) return 'local';
  return provider;
}

function find_model(id) {
  return state.models.find((m) => m.id === id);
}

export function auto_model() {
  return state.ram_gb >= 7.5 ? 'small' : 'base';
}

export function effective_model() {
  const chosen = state.settings?.local_model ?? 'auto';
  if (chosen !== 'auto') return find_model(chosen) ? chosen : 'base';
  const pick = auto_model();
  if (!find_model(pick)?.downloaded && find_model('base')?.downloaded) return 'base';
  return pick;
}

export function engine_ready() {
  if (effective_engine() !== 'local') return true;
  return !!find_model(effective_model())?.downloaded;
}

export function model_name(id) {
  return find_model(id)?.name ?? 'On-device model';
}

export function engine_name(engine) {
  return engine === 'local' ? model_name(effective_model()) : 'Quillora Ultra';
}
