// What each permission lets Quillora do, in the words of the guide's cards;
// the Settings page shows the same rows where the desktop is not a Mac.
export const PERMISSION_CARDS = [
  {
    kind: 'microphone',
    missing: 'Use your microphone',
    granted: 'Can use your microphone',
    line: 'Only while you hold the key.',
  },
  {
    kind: 'accessibility',
    missing: 'Paste text anywhere',
    granted: 'Can paste text anywhere',
    line: "Types your words into the app you're using.",
  },
  {
    kind: 'input_monitoring',
    missing: 'Hear your shortcut',
    granted: 'Can hear your shortcut',
    line: 'Notices when you hold the dictation key.',
  },
];

// The words of a Wayland desktop's cards, from the facts the app reports
// (get_permissions' `cards`): `via` names how the card's need is met there,
// `note` what is missing and the one thing that fixes it ('' when granted).
// Null where the desktop says nothing (X11, a Mac, the microphone).
const INPUT_GROUP = 'sudo usermod -aG input $USER';

function gnome_shortcut_steps(program) {
  return (
    'In Settings → Keyboard → View and Customize Shortcuts → Custom Shortcuts, add a shortcut named Quillora ' +
    `with the command "${program} toggle" and a key such as Ctrl+Alt+J.`
  );
}

function binding_lines(desktop, program) {
  if (desktop === 'sway') {
    return (
      `add to your Sway config: "bindsym --no-repeat Control_R exec ${program} press" and ` +
      `"bindsym --release Control_R exec ${program} release", then reload Sway.`
    );
  }
  if (desktop === 'hyprland') {
    return (
      `add to your Hyprland config: "bind = , Control_R, exec, ${program} press" and ` +
      `"bindr = , Control_R, exec, ${program} release".`
    );
  }
  return (
    `bind your dictation key in your desktop's settings to run "${program} press" when pressed and ` +
    `"${program} release" when released.`
  );
}

const NO_CLIPBOARD =
  "This Wayland desktop offers no clipboard control (data-control), so Quillora can't put your words on " +
  'the clipboard from the background. An X11 session pastes everywhere.';

function paste_words(f, desktop) {
  let via = {
    virtual_keyboard: "Presses Ctrl+V with your desktop's virtual keyboard.",
    remote_control: "Presses Ctrl+V through your desktop's remote control.",
    uinput: 'Presses Ctrl+V with a keyboard of its own (/dev/uinput).',
    xwayland_only: 'Can press Ctrl+V only in apps that run through XWayland.',
  }[f.keys] ?? '';
  if (f.keys !== 'xwayland_only' && !f.focus_named) {
    via +=
      " Your desktop doesn't say which app has the focus, so terminals get Ctrl+V too and don't paste: your " +
      "words stay on the clipboard there. Paste them with the terminal's own keys (Ctrl+Shift+V in most).";
  }
  let note = '';
  if (f.missing === 'clipboard') {
    note = NO_CLIPBOARD;
  } else if (f.missing === 'consent' && f.consent === 'refused') {
    note =
      "Quillora presses Ctrl+V through your desktop's remote-control prompt, which was refused: your words " +
      'stay on the clipboard for you to paste. Click Allow and allow the remote-control prompt.';
  } else if (f.missing === 'consent') {
    note =
      "Quillora presses Ctrl+V through your desktop's remote-control prompt, which asks once. Click Allow " +
      'and allow the remote-control prompt (tick "Remember" where it offers it).';
  } else if (f.missing === 'any_input') {
    note =
      'This Wayland desktop lets no app type or paste into other apps, so Quillora can only paste into apps ' +
      'that run through XWayland. To paste everywhere, log in to an X11 session' +
      (desktop === 'gnome' ? ' ("GNOME on Xorg" on the login screen)' : '') +
      ', or let your user write /dev/uinput (join the input group, add the udev rule ' +
      'KERNEL=="uinput", GROUP="input", MODE="0660", and log in again).';
  } else if (f.missing === 'virtual_keyboard') {
    note =
      "This Wayland desktop offers no virtual keyboard (virtual-keyboard-v1), so Quillora can't press Ctrl+V " +
      'for you: your words stay on the clipboard for you to paste. An X11 session pastes everywhere.';
  }
  return { via, note };
}

function hotkey_words(f, desktop, program) {
  const press_only = desktop === 'gnome';
  const via = {
    devices: 'Hears the key on your keyboards (the input group).',
    portal: `Hears ${f.chord} through your desktop's shortcut settings.`,
    portal_unbound: "Your desktop's shortcut settings have not bound Quillora's shortcut yet.",
    commands: press_only
      ? `Hears your shortcut running "${program} toggle": each press starts or ends hands-free dictation.`
      : `Hears the key through your desktop's shortcut running "${program}".`,
    nothing: 'Hears no key yet.',
  }[f.heard] ?? '';
  let note = '';
  if (f.heard === 'portal_unbound') {
    note =
      `In your desktop's shortcut settings, give Quillora's "Hold to talk" shortcut a chord (it asks for ${f.chord}; ` +
      `a chord the desktop already uses stays unassigned). Or add yourself to the input group (${INPUT_GROUP}) ` +
      'and log in again.';
  } else if (f.heard === 'nothing' && press_only) {
    // GNOME's own shortcuts fire on press only: the one step that needs
    // nothing else is a shortcut that toggles hands-free dictation.
    note =
      `${gnome_shortcut_steps(program)} Each press then starts or ends hands-free dictation. To hold the key ` +
      `while you talk, add yourself to the input group instead (${INPUT_GROUP}) and log in again.`;
  } else if (f.heard === 'nothing') {
    note =
      'Wayland keeps your keys from other apps. Either add yourself to the input group and log in again ' +
      `(${INPUT_GROUP}; Quillora then reads your keyboards, and could see every key you press), or ` +
      binding_lines(desktop, program);
  }
  return { via, note };
}

export function card_words(kind, permissions) {
  const cards = permissions?.cards;
  const facts = cards?.[kind];
  if (!facts) return null;
  const words =
    kind === 'accessibility'
      ? paste_words(facts, cards.desktop)
      : hotkey_words(facts, cards.desktop, cards.program);
  // A granted card has nothing left to fix.
  if (permissions[kind]) words.note = '';
  return words;
}

// How the hotkey reaches the app where the desktop hides keys from it
// (get_hotkey_route's facts), for the settings screen; '' on X11. `chord`:
// the portal's chord for the chosen hotkey.
export function hotkey_route_words(route, chord = '') {
  const program = route?.program ?? '';
  const fix_devices =
    'For the key itself, chords that cancel included, add yourself to the input group and log in again.';
  switch (route?.route) {
    case 'devices':
      return (
        'The hotkey is read from the keyboard devices. Access to them lets the programs you run read every key ' +
        'you type.'
      );
    case 'portal':
      return (
        `On this desktop, hold ${chord}. Its shortcut settings take no single modifier key, and can change this ` +
        `chord. Pressing another key while holding it does not cancel here. ${fix_devices}`
      );
    case 'command':
      if (route.press_only) {
        return (
          'This desktop does not pass keys to Quillora, and its shortcuts fire on press only: a shortcut running ' +
          `"${program} toggle" starts hands-free dictation and its next press ends it. ` +
          `${gnome_shortcut_steps(program)} Hold-to-talk needs keyboard access: add yourself to the input group ` +
          `(${INPUT_GROUP}) and log in again.`
        );
      }
      return (
        `This desktop does not pass keys to Quillora. Bind the hotkey in your compositor to run "${program} press" ` +
        `when it goes down and "${program} release" when it comes up (see the README). Pressing another key ` +
        `while holding it does not cancel here. ${fix_devices}`
      );
    default:
      return '';
  }
}
