// Where the desktop shows no tray icon (GNOME without an indicator extension,
// plain window managers), closing the window only hides it: the sidebar then
// offers the tray menu's Quit itself. Settings and update checks are already
// in the window.
import { invoke } from './event.js';
import { on_event } from './frame.js';

let button = null;

// Shown only when the native side says no tray shows the icon.
export function set_tray_shown(shown) {
  if (button) button.hidden = shown !== false;
}

export function init_tray_fallback() {
  const bottom = document.querySelector('#app .sidebar-bottom');
  if (!bottom) return;
  button = document.createElement('button');
  button.id = 'quit-app';
  button.className = 'nav-btn';
  button.type = 'button';
  button.hidden = true;
  button.innerHTML =
    '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0"/></svg>';
  button.append('Quit Quillora');
  button.addEventListener('click', () => {
    invoke('tray_action', { id: 'quit' }).catch((err) => console.error('[ui] quit:', err));
  });
  bottom.append(button);
  on_event('tray-shown', set_tray_shown);
}
