// Where the desktop shows no tray icon (GNOME without an indicator extension,
// plain window managers), closing the window only hides it: every screen of
// the window (the application, the guide and sign-in, the start-up error)
// then offers the tray menu's Quit itself. Settings and update checks are
// already in the window.
import { invoke } from './event.js';
import { on_event } from './frame.js';

const SVG = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0"/></svg>';
const buttons = [];

// Shown only when the native side says no tray shows the icon.
export function set_tray_shown(shown) {
  for (const b of buttons) b.hidden = shown !== false;
}

function add(host, id, class_name, with_icon) {
  if (!host) return;
  const b = document.createElement('button');
  b.id = id;
  b.className = class_name;
  b.type = 'button';
  b.hidden = true;
  if (with_icon) b.innerHTML = SVG;
  b.append('Quit Quillora');
  b.addEventListener('click', () => {
    invoke('tray_action', { id: 'quit' }).catch((err) => console.error('[ui] quit:', err));
  });
  host.append(b);
  buttons.push(b);
}

export function init_tray_fallback() {
  add(document.querySelector('#app .sidebar-bottom'), 'quit-app', 'nav-btn', true);
  add(document.querySelector('#onboarding .ob-header'), 'ob-quit-app', 'btn small ghost ob-quit', false);
  add(document.querySelector('#startup-error .startup-error-box'), 'startup-quit-app', 'btn ghost', false);
  on_event('tray-shown', set_tray_shown);
}
