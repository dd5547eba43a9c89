// The words of a Wayland desktop's cards and hotkey line, from the facts the
// app reports, run in Node straight from the sources (they touch no DOM).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { card_words, hotkey_route_words } from '../../ui/src/permission_cards.js';

const PROGRAM = '/opt/quillora/quillora-hotkey';

// get_permissions' reply for one card's facts on `desktop`.
function reply(kind, facts, { desktop = '', granted = false } = {}) {
  const defaults = {
    accessibility: { keys: 'virtual_keyboard', missing: 'nothing', consent: 'not_asked', focus_named: true },
    input_monitoring: { heard: 'nothing', chord: '' },
  };
  return {
    [kind]: granted,
    cards: { desktop, program: PROGRAM, [kind]: { ...defaults[kind], ...facts } },
  };
}

test('the paste card: what works, what is missing and the one fix', () => {
  const terminals = "terminal's own keys (Ctrl+Shift+V in most)";
  const rows = [
    // name, facts, desktop, granted, via parts, note parts (none: no note)
    ['sway', { keys: 'virtual_keyboard', focus_named: true }, 'sway', true,
      ["Presses Ctrl+V with your desktop's virtual keyboard."], []],
    ['a virtual keyboard, no clipboard control', { keys: 'virtual_keyboard', missing: 'clipboard' }, '', false,
      ['virtual keyboard'], ['no clipboard control (data-control)', 'An X11 session pastes everywhere.']],
    ['kwin, the prompt still to come', { keys: 'remote_control', missing: 'consent', focus_named: false }, '', false,
      ["Presses Ctrl+V through your desktop's remote control.", terminals],
      ['which asks once', 'Click Allow and allow the remote-control prompt (tick "Remember" where it offers it).']],
    ['kwin, allowed', { keys: 'remote_control', consent: 'granted', focus_named: false }, '', true,
      ['remote control', terminals], []],
    ['gnome, refused', { keys: 'remote_control', missing: 'consent', consent: 'refused', focus_named: false }, 'gnome', false,
      ['remote control'], ['which was refused: your words stay on the clipboard', 'Click Allow and allow the remote-control prompt.']],
    ['gnome without XWayland', { keys: 'remote_control', missing: 'clipboard', consent: 'granted', focus_named: false }, 'gnome', false,
      ['remote control'], ['no clipboard control']],
    ['uinput', { keys: 'uinput', focus_named: false }, 'gnome', true, ['/dev/uinput', terminals], []],
    ['gnome without portals', { keys: 'xwayland_only', missing: 'any_input', focus_named: false }, 'gnome', false,
      ['Can press Ctrl+V only in apps that run through XWayland.'],
      ['log in to an X11 session ("GNOME on Xorg" on the login screen), or let your user write /dev/uinput',
        'KERNEL=="uinput", GROUP="input", MODE="0660"']],
    ['another desktop with nothing', { keys: 'xwayland_only', missing: 'any_input', focus_named: false }, '', false,
      ['only in apps that run through XWayland'], ['log in to an X11 session, or let your user write /dev/uinput']],
    ['kde without a virtual keyboard', { keys: 'xwayland_only', missing: 'virtual_keyboard', focus_named: false }, '', false,
      ['only in apps that run through XWayland'], ['no virtual keyboard (virtual-keyboard-v1)', 'An X11 session pastes everywhere.']],
  ];
  for (const [name, facts, desktop, granted, via_parts, note_parts] of rows) {
    const words = card_words('accessibility', reply('accessibility', facts, { desktop, granted }));
    for (const part of via_parts) assert.ok(words.via.includes(part), `${name}: ${words.via}`);
    // Terminals get a line only where the focused app is unknown and keys reach native apps.
    const unnamed = facts.focus_named === false && facts.keys !== 'xwayland_only';
    assert.equal(words.via.includes(terminals), unnamed, name);
    assert.equal(words.note === '', note_parts.length === 0, `${name}: ${words.note}`);
    for (const part of note_parts) assert.ok(words.note.includes(part), `${name}: ${words.note}`);
  }
});

test('the hotkey card: how the key is heard, the chord, the binding lines and the steps', () => {
  const rows = [
    ['the input group', { heard: 'devices' }, 'sway', true, 'Hears the key on your keyboards (the input group).', []],
    ['the portal bound a chord', { heard: 'portal', chord: 'Ctrl+Alt+H' }, '', true,
      "Hears Ctrl+Alt+H through your desktop's shortcut settings.", []],
    ['the portal bound nothing', { heard: 'portal_unbound', chord: 'Ctrl+Alt+J' }, '', false,
      "Your desktop's shortcut settings have not bound Quillora's shortcut yet.",
      ['give Quillora\'s "Hold to talk" shortcut a chord (it asks for Ctrl+Alt+J; a chord the desktop already uses stays unassigned)',
        'sudo usermod -aG input $USER']],
    ['sway, a binding ran', { heard: 'commands' }, 'sway', true,
      `Hears the key through your desktop's shortcut running "${PROGRAM}".`, []],
    ['gnome, the shortcut ran', { heard: 'commands' }, 'gnome', true,
      `Hears your shortcut running "${PROGRAM} toggle": each press starts or ends hands-free dictation.`, []],
    ['sway, nothing yet', { heard: 'nothing' }, 'sway', false, 'Hears no key yet.',
      ['add yourself to the input group and log in again',
        `add to your Sway config: "bindsym --no-repeat Control_R exec ${PROGRAM} press" and "bindsym --release Control_R exec ${PROGRAM} release", then reload Sway.`]],
    ['hyprland, nothing yet', { heard: 'nothing' }, 'hyprland', false, 'Hears no key yet.',
      [`"bind = , Control_R, exec, ${PROGRAM} press" and "bindr = , Control_R, exec, ${PROGRAM} release"`]],
    ['another desktop, nothing yet', { heard: 'nothing' }, '', false, 'Hears no key yet.',
      [`bind your dictation key in your desktop's settings to run "${PROGRAM} press" when pressed and "${PROGRAM} release" when released.`]],
    ['gnome, nothing yet', { heard: 'nothing' }, 'gnome', false, 'Hears no key yet.',
      ['Settings → Keyboard → View and Customize Shortcuts → Custom Shortcuts', `"${PROGRAM} toggle"`, 'Ctrl+Alt+J',
        'hands-free', 'sudo usermod -aG input $USER', 'log in again']],
  ];
  for (const [name, facts, desktop, granted, via, note_parts] of rows) {
    const words = card_words('input_monitoring', reply('input_monitoring', facts, { desktop, granted }));
    assert.equal(words.via, via, name);
    assert.equal(words.note === '', note_parts.length === 0, `${name}: ${words.note}`);
    for (const part of note_parts) assert.ok(words.note.includes(part), `${name}: ${words.note}`);
    // Press-only shortcuts never get a press/release pair to bind.
    if (desktop === 'gnome') assert.ok(!words.note.includes(`${PROGRAM} press`), name);
  }
});

test('a granted card drops its fix; X11, a Mac and the microphone get no words', () => {
  const stale = reply('accessibility', { keys: 'remote_control', missing: 'consent' }, { granted: true });
  assert.equal(card_words('accessibility', stale).note, '');
  assert.equal(card_words('accessibility', { accessibility: true, input_monitoring: true, microphone: true }), null);
  assert.equal(card_words('microphone', stale), null);
  assert.equal(card_words('accessibility', undefined), null);
});

test('the settings line for each hotkey route', () => {
  const fix = 'For the key itself, chords that cancel included, add yourself to the input group and log in again.';
  const rows = [
    [{ route: 'x11', program: '' }, '', ''],
    [undefined, '', ''],
    [{ route: 'devices', program: PROGRAM }, '',
      'The hotkey is read from the keyboard devices. Access to them lets the programs you run read every key you type.'],
    [{ route: 'portal', program: PROGRAM }, 'Ctrl+Alt+K',
      `On this desktop, hold Ctrl+Alt+K. Its shortcut settings take no single modifier key, and can change this chord. Pressing another key while holding it does not cancel here. ${fix}`],
    [{ route: 'command', press_only: false, program: PROGRAM }, '',
      `This desktop does not pass keys to Quillora. Bind the hotkey in your compositor to run "${PROGRAM} press" when it goes down and "${PROGRAM} release" when it comes up (see the README). Pressing another key while holding it does not cancel here. ${fix}`],
    [{ route: 'command', press_only: true, program: PROGRAM }, '',
      `This desktop does not pass keys to Quillora, and its shortcuts fire on press only: a shortcut running "${PROGRAM} toggle" starts hands-free dictation and its next press ends it. In Settings → Keyboard → View and Customize Shortcuts → Custom Shortcuts, add a shortcut named Quillora with the command "${PROGRAM} toggle" and a key such as Ctrl+Alt+J. Hold-to-talk needs keyboard access: add yourself to the input group (sudo usermod -aG input $USER) and log in again.`],
  ];
  for (const [route, chord, want] of rows) assert.equal(hotkey_route_words(route, chord), want, route?.route);
});
