// The frame every screen plugs into: render slots, named hooks, event fan-out,
// page navigation and the settings write-back.
import { invoke } from './event.js';
import { state } from './state.js';
import { show_toast } from './toast.js';

// render_all draws these slots in this order; a module registers the slots it
// owns with register_render. Slots nobody registered are skipped.
const RENDER_ORDER = [
  'status', // status card
  'home', // home page
  'insights', // insights page
  'settings_general', // Settings, tab General
  'models', // model list and cloud tab of the Models page
  'dictionary',
  'snippets',
  'settings_privacy', // Settings, tab Privacy
  'account', // Settings tab Account and the account chip
  'about_howto', // the About tab's how-to line
  'guide', // the guide's shortcut or model step, when showing
];

const renderers = new Map();
const hooks = new Map();
const event_handlers = new Map();

export function register_render(slot, fn) {
  renderers.set(slot, fn);
}

function run_slot(slot) {
  const fn = renderers.get(slot);
  if (!fn) return;
  try {
    fn();
  } catch (err) {
    console.error(`[ui] drawing ${slot} failed:`, err);
  }
}

// Draw some slots on their own (the history refresh, a download step).
export function render_slots(...slots) {
  for (const slot of slots) run_slot(slot);
}

export function render_all() {
  for (const slot of RENDER_ORDER) run_slot(slot);
}

// Named operations one module offers to the others (open_scratch,
// prepare_signin, clear_all_history, fetch_permissions, tab:<page>, ...).
export function provide(name, fn) {
  hooks.set(name, fn);
}

export function call_hook(name, ...args) {
  const fn = hooks.get(name);
  return fn ? fn(...args) : undefined;
}

// The events of the main window. main.js subscribes to each once at load
// and fans them out to every handler registered here.
export const EVENTS = [
  'hotkey-state',
  'history-changed',
  'model-download',
  'update-available',
  'update-progress',
  'check-updates',
  'tray-shown',
];

export function on_event(name, fn) {
  if (!event_handlers.has(name)) event_handlers.set(name, []);
  event_handlers.get(name).push(fn);
}

export function dispatch_event(name, payload) {
  for (const fn of event_handlers.get(name) ?? []) {
    try {
      const r = fn(payload);
      if (r && typeof r.catch === 'function') r.catch((err) => console.error(`[ui] ${name}:`, err));
    } catch (err) {
      console.error(`[ui] ${name}:`, err);
    }
  }
}

// ---- page navigation ----

export function go_to_page(page, tab) {
  for (const btn of document.querySelectorAll('.sidebar [data-page]')) {
    const active = btn.dataset.page === page;
    btn.classList.toggle('active', active);
    if (active) btn.setAttribute('aria-current', 'page');
    else btn.removeAttribute('aria-current');
  }
  for (const section of document.querySelectorAll('#content > section.page')) {
    section.hidden = section.id !== `page-${page}`;
  }
  if (tab) call_hook(`tab:${page}`, tab);
  const content = document.getElementById('content');
  if (content) content.scrollTop = 0;
  if (page === 'settings') call_hook('fetch_permissions');
}

// Sidebar page buttons.
document.addEventListener('click', (event) => {
  const btn = event.target instanceof Element ? event.target.closest('.sidebar [data-page]') : null;
  if (btn) go_to_page(btn.dataset.page);
});

// In-page links: data-goto="page" or "page:tab".
document.addEventListener('click', (event) => {
  const link = event.target instanceof Element ? event.target.closest('[data-goto]') : null;
  if (!link) return;
  event.preventDefault();
  const [page, tab] = link.getAttribute('data-goto').split(':');
  go_to_page(page, tab || undefined);
});

// ---- settings write-back ----

let pending_save = null; // { timer, resolve } of a debounced save

async function save_step(quiet) {
  try {
    await invoke('save_settings', { settings: state.settings });
    if (!quiet) show_toast('Saved');
  } catch (err) {
    show_toast(err, true);
  }
}

// Sends the whole settings copy; the shared timer means a later save always
// replaces a debounced one that has not run yet.
export function save_settings_record(options = {}) {
  const { quiet = false, debounce = false } = options;
  if (pending_save) {
    clearTimeout(pending_save.timer);
    pending_save.resolve();
    pending_save = null;
  }
  if (!debounce) return save_step(quiet);
  return new Promise((resolve) => {
    const entry = { resolve, timer: 0 };
    entry.timer = setTimeout(() => {
      if (pending_save === entry) pending_save = null;
      save_step(quiet).then(resolve);
    }, 500);
    pending_save = entry;
  });
}

export async function change_settings(patch, options = {}) {
  state.settings = { ...state.settings, ...patch };
  render_all();
  await save_settings_record(options);
}
