// Main-window script.
//
// How a page plugs into the frame: give the page its own module under
// src/pages/ with an init function, import it here and call it from init()
// below. Its markup lives in index.html inside its <section id="page-NAME">
// (the sections left empty are waiting for their modules). From frame.js a
// page uses:
//   register_render(slot, fn)  draw the page from `state` (state.js); the
//                              slots and their order are RENDER_ORDER there;
//                              render_all() runs them all.
//   on_event(name, fn)         one of EVENTS; main.js subscribes once at load.
//   provide(name, fn)          offer an operation to other modules; the frame
//                              already calls: open_scratch, prepare_signin
//                              ({forced}), clear_all_history, app_info(info),
//                              tab:PAGE(tab). call_hook(name, ...) calls one.
//   go_to_page, change_settings, save_settings_record, render_slots.
// show_toast is in toast.js, ask_confirm / open_shortcuts in dialogs.js,
// escape_html and the format_* helpers in format.js. Every value from the
// native side or the user goes into the page as text (textContent) or through
// escape_html.
import './styles/main.css';
import { invoke, listen } from './event.js';
import { state, is_macos, needs_sign_in, engine_ready, effective_engine } from './state.js';
import { EVENTS, dispatch_event, render_all, go_to_page, call_hook } from './frame.js';
import { init_dialogs } from './dialogs.js';
import { hold_still_while_idle } from './motion.js';
import { init_status_card } from './status_card.js';
import { init_history } from './history.js';
import {
  init_guide,
  start_guide,
  show_forced_signin,
  show_app,
  on_window_focus_guide,
} from './guide.js';
import { init_models_page, refresh_models_on_focus } from './pages/models.js';
import { init_home_page } from './pages/home.js';
import { init_dictionary_page } from './pages/dictionary.js';
import { init_snippets_page } from './pages/snippets.js';
import { init_account } from './pages/account.js';
import { init_update_card } from './pages/update.js';
import { init_insights_page } from './pages/insights.js';
import { init_tray_fallback, set_tray_shown } from './tray_fallback.js';
import {
  init_settings_page,
  set_launch_switch,
  set_app_info,
  fetch_permissions,
} from './pages/settings.js';

const $ = (id) => document.getElementById(id);
let started = false;

function init() {
  init_dialogs();
  init_status_card();
  init_history();
  init_guide();
  init_models_page();
  init_settings_page();
  init_home_page();
  init_dictionary_page();
  init_snippets_page();
  init_account();
  init_update_card();
  init_insights_page();
  init_tray_fallback();
}

// Texts that send the user to System Settings exist only on the Mac.
function apply_platform() {
  const mac = is_macos();
  for (const el of document.querySelectorAll('[data-macos-only]')) el.hidden = !mac;
  for (const el of document.querySelectorAll('[data-other-only]')) el.hidden = mac;
}

function show_startup_error(err) {
  $('onboarding').hidden = true;
  $('app').hidden = true;
  $('startup-error-text').textContent = String(err);
  $('startup-error').hidden = false;
}

async function start_up() {
  // Asked first, so a failed start-up still offers Quit; not a step of the
  // start-up: without an answer the window offers no Quit.
  invoke('tray_shown').then(set_tray_shown, () => set_tray_shown(true));
  state.platform = await invoke('platform_name');
  apply_platform();
  state.settings = await invoke('get_settings');
  state.models = await invoke('local_models');
  const machine = await invoke('machine_info');
  state.ram_gb = Number(machine?.ram_gb) || 0;
  state.history = await invoke('get_history');
  state.permissions = await invoke('get_permissions');
  set_launch_switch(await invoke('get_launch_at_login'));
  const info = await invoke('app_info');
  state.app_info = info;
  set_app_info(info);
  call_hook('app_info', info);
  state.auth = await invoke('auth_status');
  render_all();

  $('startup-error').hidden = true;
  started = true;
  if (!state.settings.onboarded) {
    start_guide();
  } else if (needs_sign_in()) {
    show_forced_signin();
  } else {
    show_app();
    go_to_page('home');
    if (!engine_ready()) go_to_page('models', effective_engine() === 'local' ? 'local' : 'cloud');
  }
}

function run_start_up() {
  start_up().catch(show_startup_error);
}

function on_focus() {
  if (!started) return;
  fetch_permissions();
  on_window_focus_guide();
  refresh_models_on_focus();
}

hold_still_while_idle();
init();
// Listeners first, so nothing sent after the first command is missed.
for (const name of EVENTS) {
  listen(name, (payload) => dispatch_event(name, payload)).catch((err) =>
    console.error(`[ui] listen ${name}:`, err),
  );
}
window.addEventListener('focus', on_focus);
$('startup-retry').addEventListener('click', run_start_up);
run_start_up();
