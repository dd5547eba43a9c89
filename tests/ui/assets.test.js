// The built front end: exactly the eight files the shell embeds, wired to each
// other by their hashed names, and every fixed text of the main window's
// screens present in the built page, word for word.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DIST } from './harness.js';

function files(dir, prefix = '') {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(path.join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`],
  );
}

const H = '[A-Za-z0-9_-]{8}';

test('the build is exactly the eight-file asset set, each page loading its own files', () => {
  const list = files(DIST);
  const patterns = [
    new RegExp(`^assets/event-${H}\\.js$`),
    new RegExp(`^assets/logo-${H}\\.png$`),
    new RegExp(`^assets/main-${H}\\.css$`),
    new RegExp(`^assets/main-${H}\\.js$`),
    new RegExp(`^assets/overlay-${H}\\.css$`),
    new RegExp(`^assets/overlay-${H}\\.js$`),
    /^index\.html$/,
    /^overlay\.html$/,
  ];
  assert.equal(list.length, 8, list.join(', '));
  const [event, logo, main_css, main_js, overlay_css, overlay_js] = patterns.map((p) => {
    const found = list.filter((f) => p.test(f));
    assert.equal(found.length, 1, `${p}: ${list.join(', ')}`);
    return found[0];
  });

  const index = fs.readFileSync(path.join(DIST, 'index.html'), 'utf8');
  assert.match(index, /<html lang="en">/);
  assert.match(index, /<title>Quillora<\/title>/);
  assert.match(index, new RegExp(`<script type="module"[^>]* src="/${main_js}"`));
  assert.match(index, new RegExp(`<link rel="modulepreload"[^>]* href="/${event}"`));
  assert.match(index, new RegExp(`<link rel="stylesheet"[^>]* href="/${main_css}"`));
  const overlay = fs.readFileSync(path.join(DIST, 'overlay.html'), 'utf8');
  assert.match(overlay, /<title>Quillora Overlay<\/title>/);
  assert.match(overlay, new RegExp(`<script type="module"[^>]* src="/${overlay_js}"`));
  assert.match(overlay, new RegExp(`<link rel="modulepreload"[^>]* href="/${event}"`));
  assert.match(overlay, new RegExp(`<link rel="stylesheet"[^>]* href="/${overlay_css}"`));

  // Both scripts take the bridge from the shared chunk.
  for (const script of [main_js, overlay_js]) {
    const src = fs.readFileSync(path.join(DIST, script), 'utf8');
    assert.ok(src.includes(`./${path.basename(event)}`), `${script} imports the bridge chunk`);
  }
  // The logo: drawn by the main style sheet, a 128 x 128 8-bit RGBA PNG.
  const css = fs.readFileSync(path.join(DIST, main_css), 'utf8');
  assert.ok(css.includes(`/${logo}`) || css.includes(path.basename(logo)), 'style sheet draws the logo');
  const png = fs.readFileSync(path.join(DIST, logo));
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.readUInt32BE(16), 128);
  assert.equal(png.readUInt32BE(20), 128);
  assert.equal(png[24], 8, 'bit depth');
  assert.equal(png[25], 6, 'colour type RGBA');
});

// Fixed texts of the frame, the guide, Models and Settings. {x} marks a value
// filled in at run time; the pieces around it must appear as written.
const TEXTS = [
  // frame
  'Quillora', 'Permissions', 'Set up', 'Learn', 'Personalize', 'Account', '›',
  'Dictation', 'Insights', 'Dictionary', 'Snippets', 'Settings', 'Setup guide',
  'Fn (🌐)', 'function', 'Right Command (⌘)', 'Right ⌘', 'command',
  'Right Option (⌥)', 'Right ⌥', 'option', 'Right Control (⌃)', 'Right ⌃', 'control',
  'Fn (Right Ctrl)', 'Right Ctrl', 'Right Super', 'Super', 'super', 'Right Alt', 'Alt', 'alt',
  'Right Control (Ctrl)', 'Ctrl',
  'On-device model', 'Quillora Ultra',
  '&amp;', '&lt;', '&gt;', '&quot;', '&#39;',
  'Ready', 'Ready to dictate', 'Hold {short} · {engine}', 'Try it', 'Setup needed',
  'Download a speech model to start.', 'Finish setup', 'Grant permissions in Settings.',
  'Cancel', 'Shortcuts', 'Choose how you start dictating.', 'Push to talk', 'Hold to say something short',
  'Hands-free mode', 'Double-tap to start, tap again to stop', 'Double tap', 'Maximum recording',
  'Stops and pastes on its own', '1 minute', '5 minutes', '10 minutes', '20 minutes', '30 minutes',
  '60 minutes', 'Reset to default', 'Done', '✕', 'Close', 'Saved',
  'Hold {key} and speak; double-tap for hands-free.',
  // first-run guide
  "Let's get you started", 'Accurate voice-to-text, everywhere you work.', 'What should we call you?',
  'Your first name', 'Get started', "Free and private. You'll sign in with Google at the end.",
  'Works wherever you do.', "I'll leave around 11 from my place. Want me to pick you up?",
  '✉︎', '💬', '✎', '⌘', '≡', '◎',
  '← Back', 'Thanks for trusting us,', 'we value your privacy',
  'Three permissions let dictation work in every app. Nothing is recorded unless you hold the key.',
  'Continue', 'Use your microphone', 'Can use your microphone', 'Only while you hold the key.',
  'Paste text anywhere', 'Can paste text anywhere', "Types your words into the app you're using.",
  'Hear your shortcut', 'Can hear your shortcut', 'Notices when you hold the dictation key.',
  '✓', 'Allow', 'Try again', 'Listening…',
  'Microphone access is off. Switch Quillora on in System Settings → Privacy & Security → Microphone (it just opened), then click Try again.',
  'Quillora already switched on in System Settings from an earlier version? Click Allow here to refresh it, then switch it on again. After Input Monitoring, macOS may ask you to quit and reopen the app.',
  'Download your free speech model',
  'Quillora Lite runs on this computer, so your voice never leaves it. Download it once, then it works offline.',
  'Skip for now', '{description} {size}, downloaded once.', 'Downloaded and ready.',
  'Download {name} ({size})', 'Downloading {name}… {percent}%',
  'Your voice is four times faster than your fingers.', "Bolo, likho mat. Speak it, don't type it.",
  'Ideas move at the speed of speech.', 'Less typing. More thinking.', 'Hindi, Hinglish or English: just talk.',
  'Give your keyboard the day off.', 'Say it once. Quillora writes it down.',
  'Test your dictation shortcut', 'Hold {key} while you speak. Quillora turns your voice into text.',
  'Does the key turn purple while you press it?', '✎ Edit shortcut', 'No', 'Yes',
  'If nothing happens, grant Input Monitoring in System Settings → Privacy & Security, then quit and reopen the app. On macOS, also set Keyboard →',
  'Press 🌐 key to', '→', 'Do Nothing', 'Input Monitoring',
  'Write a message hands free', 'Click into the message, hold {key}, say something, then let go.',
  'New message', 'To:', 'Subject:', 'Weekend plan', '↻ Try again', 'Skip',
  'Nice job!', 'You just spoke', 'Average typing speed', '{name}\'s voice', 'Your voice', '{v} words/min',
  '40 words/min', '×', 'faster!', 'than the average typing speed',
  'With Quillora you could save', '{hours} hours a week!', 'Typing time a day', '{h} hour', '{h} hours',
  'Based on your {speed} words/min against typing at {typing}.',
  'Based on speaking at a typical 130 words/min against typing at {typing}.', 'Start dictating',
  // Models
  'Models', 'On this computer', 'Cloud', 'Try transcription',
  'Record, speak as long as you like, then stop to see the on-device model transcribe it.',
  'Model', 'Start recording', 'This computer has {N} GB of RAM.', 'Automatic is on: {name} is used.',
  'You picked {name}.', 'Let the app choose', '{size} · downloaded',
  'Needs {min_ram_gb} GB+ RAM. On this computer it may be slow or fail to load; Quillora Lite is used if it does.',
  'Runs well with {min_ram_gb} GB+ RAM.', 'Downloading… {P}%', 'In use', ' (automatic)', 'Delete', 'Use',
  'Download', '{size}, one time',
  'Multilingual cloud speech: Hindi, Marathi, Tamil, Telugu, Bengali, Gujarati, Kannada, Malayalam, Punjabi, Odia, Urdu, Assamese and English, including mixed speech like Hinglish.',
  '· used for dictation', 'Use for dictation', 'Sign in to use it.', 'Delete {name}?',
  'This frees {size} on this computer. You can download it again any time.', 'Download a model first',
  'Model downloaded', 'Deleted', 'Listening… speak now, then click Stop.', 'Stop + transcribe',
  'Transcribing…', '(no speech detected)', '{audio} of audio → transcribed in {seconds} s',
  // Settings
  'Auto-detect', 'English', 'Hindi', 'Bengali', 'Gujarati', 'Kannada', 'Malayalam', 'Marathi', 'Odia',
  'Punjabi', 'Tamil', 'Telugu', 'Urdu', 'Spanish', 'French', 'German', 'Portuguese', 'Italian', 'Dutch',
  'Russian', 'Japanese', 'Korean', 'Chinese', 'Arabic',
  'Microphone', 'audio recording', 'Accessibility', 'text injection', 'global hotkey',
  'General', 'Privacy', 'About', 'Transcription engine',
  'Quillora Lite and Pro. Free, private, works offline.', 'Multilingual: 12 Indian languages, English and Hinglish.',
  'Automatic ({name})', '{name} · not downloaded',
  '{name} is downloaded and ready. Runs entirely on this computer.',
  "{name} isn't downloaded yet. Download it in Models.", 'Download it in Models', 'Manage models',
  'Provider', 'Sign in to use Quillora Ultra.', 'Language',
  'Auto-detect handles mixed speech such as Hinglish; pinning a language improves accuracy.',
  'Hold to talk; double-tap for hands-free.', 'Edit', 'Hands-free', 'Double-tap ', '{max_recording_mins} min',
  'Launch at login', 'Start Quillora when you log in.', 'Your name', 'Used for the greeting on the Dictation page.',
  '{name} — {purpose}', 'Granted', 'Check', 'Grant',
  'System Settings → Privacy & Security. After granting Input Monitoring or Accessibility, quit and reopen the app.',
  'Will start at login', "Won't start at login", 'Save transcript text in history',
  "Off: counts and timings are kept for Insights, the text isn't.", 'Where your words go',
  'Audio never leaves this computer.', ' Speech is transcribed on-device.', 'Audio is sent to {engine}',
  ' to be transcribed. This app keeps no recordings.',
  'Dictation text is saved on this computer for your history and Insights.',
  "Only word counts and timings are saved; the text isn't stored.",
  'No analytics or usage data is sent anywhere.', 'No analytics are sent.', 'Dictation history', 'Clear history',
  '1 dictation stored on this computer.', '{n} dictations stored on this computer.', 'Nothing stored yet.',
  'Version', 'Quillora v{version}', 'Data folder', 'Settings, dictation history and downloaded models.', '↗',
  'How to dictate',
  // start-up failure (ours)
  "Quillora couldn't start",
];

const ENTITIES = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'", '&nbsp;': ' ' };
const decode = (s) => s.replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (e) => ENTITIES[e]);
const squash = (s) => s.replace(/\s+/g, ' ');

test('every fixed text appears in the built page exactly as written', () => {
  const list = files(DIST);
  const html = fs.readFileSync(path.join(DIST, 'index.html'), 'utf8').replace(/<!--[\s\S]*?-->/g, '');
  const attributes = [...html.matchAll(/\s(?:placeholder|aria-label|title|alt)="([^"]*)"/g)].map((m) => decode(m[1]));
  const body_text = squash(decode(html.replace(/<[^>]+>/g, '')));
  const script = fs.readFileSync(path.join(DIST, list.find((f) => /^assets\/main-.*\.js$/.test(f))), 'utf8');
  // Markup built by the script counts by its text, as it renders.
  const script_text = squash(decode(script.replace(/<[^>]+>/g, '')));
  const haystacks = [body_text, squash(html), script, script_text, ...attributes];
  const missing = [];
  for (const text of TEXTS) {
    for (const piece of text.split(/\{[^}]*\}/)) {
      const wanted = squash(piece);
      if (!wanted.trim()) continue;
      if (!haystacks.some((h) => h.includes(wanted))) missing.push(text === piece ? text : `${piece} (of ${text})`);
    }
  }
  assert.deepEqual(missing, []);
});
