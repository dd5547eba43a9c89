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
