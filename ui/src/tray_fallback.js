// Where the desktop shows no tray icon (GNOME without an indicator extension,
// plain window managers), closing the window only hides it: the sidebar then
// offers the tray menu's Quit itself. Settings and update checks are already
// in the window.
import { invoke, listen } from './event.js';

let button = null;

function show(tray_shown) {
  if (button) button.hidden = tray_shown === true;
}

export function init_tray_fallback() {
  const bottom = document.querySelector('#app .sidebar-bottom');
  if (!bottom) return;
  button = document.createElement('button');
  button.id = 'quit-app';
  button.className = 'nav-btn';
  button.type = 'button';
  button.hidden = true;
  button.title = 'No tray icon on this desktop: quit here';
  button.innerHTML =
    '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0"/></svg>';
  button.append('Quit Quillora');
  button.addEventListener('click', () => {
    invoke('tray_action', { id: 'quit' }).catch((err) => console.error('[ui] quit:', err));
  });
  bottom.append(button);
  // The listener first, so a change right after the question is not missed.
  listen('tray-shown', show)
    .then(() => invoke('tray_shown'))
    .then(show)
    .catch((err) => console.error('[ui] tray state:', err));
}
