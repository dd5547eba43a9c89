// Fixed texts of the overlay, home and history, insights, dictionary and
// snippets, account and update screens: each present in the built files word
// for word ({x} marks a value filled in at run time). The page tests check
// them on screen; this table also catches texts on paths those tests skip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DIST } from './harness.js';

const OVERLAY = ['Quillora Overlay', '✓', 'Something went wrong', '…'];

const MAIN = [
  // home and history
  'Hey {name}, hold {key} and start talking', 'there', 'Try it in another app',
  'Works anywhere you type: chat, email, notes, your code editor.', 'Try it here', '{words} total words',
  '{wpm} wpm', '{streak} day streak', 'Hands-free', 'Double-tap {key} to dictate without holding the key.',
  'Click here, hold the key and speak. Your words appear in this box.', 'Search your dictations', 'Clear all',
  'History pages', 'No dictations yet',
  'Hold {key} in any app and start talking. Everything you dictate shows up here.', 'Today', 'Yesterday',
  'Transcript not saved', '{words} words', '{latency_ms} ms', 'polished', ' · ', '⧉', 'Copy', 'Delete',
  'Delete this dictation', 'Nothing matches “{query}”.', '{first}–{last} of {n}', '‹ Prev', 'Previous page',
  'Next ›', 'Next page', '…', 'Copied', 'Delete this dictation?',
  '{what} will be removed from your history and Insights.', 'This dictation', 'Deleted',
  'Delete all dictation history?', "Your dictations and Insights will start over. This can't be undone.",
  'Delete history', 'History cleared',
  // insights
  'Insights', 'No insights yet', 'Start dictating with the hotkey and your insights will appear here.',
  'Words per minute', 'Fixes made for you', '{n} dictionary fix', '{n} dictionary fixes', 'Total words dictated',
  'Time saved', 'Where you dictate', 'Apps used | {count}', '{streak} day streak', 'Longest streak | {n} day',
  'Longest streak | {n} days', 'Less', 'More', 'Unknown app', '{app}: {words} words',
  '{w} wpm, {r}× typing at 40 wpm', 'vs typing', '{r}×', '{r} times typing speed', '{date} · {p} words',
  'Sun', 'Tue', 'Thu', 'Sat',
  // dictionary and snippets
  'Dictionary', 'Names, jargon and acronyms the speech engine should get right.', 'Add',
  'Pronunciation hint (optional): how it gets misheard', 'Category', 'Name', 'Company', 'Product', 'Jargon',
  'Acronym', 'Other',
  'Separate words with commas to add several at once. A hint is replaced with the word wherever it appears.',
  'Aa', 'No words yet.', 'Add your first word above to improve accuracy.', 'heard as “{hint}”', 'Remove',
  'Already in your dictionary', 'Snippets', 'Add snippet',
  'Say a short phrase, get the full text. For example “my email” types your email address.', '✂︎',
  'No snippets yet.', 'Add one for anything you type often: addresses, links, sign-offs.', 'When I say…',
  '…type this',
  // account
  'Welcome back', 'Sign in to your Quillora account.', 'Sign in', 'Create your account',
  'Keep your profile with you, on every Mac.', 'Create account', 'Check your email',
  'We sent a code to {address}. Enter it to confirm your account.', 'Confirm', 'Forgot your password?',
  "Enter your email and we'll send you a code to choose a new one.", 'Send code', 'Choose a new password',
  'Enter the code we sent to {address}, and your new password.', 'Save password and sign in',
  'Continue with Google', 'Finish signing in in your browser',
  "Google opened in your browser. Come back here when it's done.", 'Cancel', 'or use your email', 'Your name',
  'Email', 'Password', 'Forgot password?', 'Code from the email', '123456', 'New password',
  'At least 8 characters.', 'New to Quillora? ', 'Create an account', 'Already have an account? ',
  "Didn't get it? Check spam, or ", 'send a new code', 'send a new code ({N}s)', '← Back to sign in',
  "Sign-in isn't set up in this build yet.", ' Add the Supabase details described in docs/13-accounts-and-sign-in.md.',
  'Continue without an account', 'Your dictations stay on this computer.', 'One account, every ', 'every',
  'Your profile follows you after a reinstall', 'Forgot your password? Reset it with a code by email',
  'Please wait…', 'Email confirmed. Welcome to Quillora!', "Password changed. You're signed in.",
  'Signed in as {email}', 'New code sent to {address}', 'cancelled', 'Your account', 'Sign out',
  'Your dictation history and settings stay on this computer.', 'Not signed in',
  'Sign in with Google to keep your profile.',
  "Sign-in isn't set up in this build yet (see docs/13-accounts-and-sign-in.md).", 'Sign out of Quillora?', '?',
  // update card and chip
  'Software Update', '↻', 'Quillora {running}', 'Quillora checks for updates automatically.', 'Check for Updates',
  'Checking for updates…', 'Checking…', 'Quillora is up to date', 'Version {running}', 'Quillora {new} is available',
  'You have version {running}.', 'Install & Restart', 'Installing Quillora {new}…', 'Downloading… {P}%',
  'Restarting…', 'Installing…', "Couldn't check for updates",
  'Check your internet connection, then try again. ({error})', 'Try Again', 'Update failed: {error}',
  'Update available: {new}',
];

const ENTITIES = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };
const decode = (s) => s.replace(/&(amp|lt|gt|quot|#39);/g, (e) => ENTITIES[e]);
const squash = (s) => s.replace(/\s+/g, ' ');

function haystacks(page, script_pattern) {
  const html = fs.readFileSync(path.join(DIST, page), 'utf8').replace(/<!--[\s\S]*?-->/g, '');
  const script_file = fs.readdirSync(path.join(DIST, 'assets')).find((f) => script_pattern.test(f));
  const script = fs.readFileSync(path.join(DIST, 'assets', script_file), 'utf8');
  const attributes = [...html.matchAll(/\s(?:placeholder|aria-label|title|alt)="([^"]*)"/g)].map((m) => decode(m[1]));
  return [
    squash(decode(html.replace(/<[^>]+>/g, ''))),
    squash(html),
    script,
    squash(decode(script.replace(/<[^>]+>/g, ''))),
    ...attributes,
  ];
}

function missing(texts, stacks) {
  const out = [];
  for (const text of texts) {
    for (const piece of text.split(/\{[^}]*\}/)) {
      const wanted = squash(piece);
      if (!wanted.trim()) continue;
      if (!stacks.some((h) => h.includes(wanted))) out.push(text === piece ? text : `${piece} (of ${text})`);
    }
  }
  return out;
}

test('the overlay page holds its fixed texts', () => {
  assert.deepEqual(missing(OVERLAY, haystacks('overlay.html', /^overlay-.*\.js$/)), []);
});

test('the main window holds the fixed texts of its history, insights, word lists, account and update screens', () => {
  assert.deepEqual(missing(MAIN, haystacks('index.html', /^main-.*\.js$/)), []);
});
