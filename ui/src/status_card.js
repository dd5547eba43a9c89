// The sidebar card that says whether dictation can work.
import { state, engine_ready, effective_engine, engine_name, hotkey_entry } from './state.js';
import { go_to_page, register_render, call_hook } from './frame.js';

const $ = (id) => document.getElementById(id);
let action = () => {};

export function draw_status_card() {
  const ready = engine_ready();
  const p = state.permissions;
  // Where the desktop says which missing ones need the user (a Wayland
  // desktop: a prompt still to come needs nothing yet), only those count.
  const keys_work = p.needs_action
    ? !p.needs_action.input_monitoring && !p.needs_action.accessibility
    : !!(p.input_monitoring && p.accessibility);
  const dot = $('status-dot');
  if (ready && keys_work) {
    dot.className = 'status-dot ok';
    $('status-title').textContent = 'Ready to dictate';
    $('status-line').textContent = `Hold ${hotkey_entry().short} · ${engine_name(effective_engine())}`;
    $('status-button').textContent = 'Try it';
    action = () => {
      go_to_page('home');
      call_hook('open_scratch');
    };
  } else if (!ready) {
    dot.className = 'status-dot warn';
    $('status-title').textContent = 'Setup needed';
    $('status-line').textContent = 'Download a speech model to start.';
    $('status-button').textContent = 'Finish setup';
    action = () => go_to_page('models', 'local');
  } else {
    dot.className = 'status-dot warn';
    $('status-title').textContent = 'Setup needed';
    $('status-line').textContent = 'Grant permissions in Settings.';
    $('status-button').textContent = 'Finish setup';
    action = () => go_to_page('settings');
  }
}

export function init_status_card() {
  $('status-button').addEventListener('click', () => action());
  register_render('status', draw_status_card);
}
