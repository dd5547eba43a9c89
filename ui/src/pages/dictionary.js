// The page `dictionary`: words the speech engine should get right, each with
// an optional pronunciation hint and category, kept in the settings record.
import '../styles/lists.css';
import { state } from '../state.js';
import { escape_html } from '../format.js';
import { change_settings, register_render } from '../frame.js';
import { show_toast } from '../toast.js';

const $ = (id) => document.getElementById(id);

function words() {
  return Array.isArray(state.settings?.dictionary) ? state.settings.dictionary : [];
}

function draw_dictionary() {
  const list = words();
  $('dict-empty').hidden = list.length > 0;
  $('dict-list').hidden = list.length === 0;
  $('dict-list').innerHTML = list
    .map((entry, i) => {
      const category = entry.category
        ? `<span class="word-badge">${escape_html(entry.category)}</span>`
        : '';
      const hint = entry.hint ? `<span class="word-hint">heard as “${escape_html(entry.hint)}”</span>` : '';
      return `<div class="word-row"><span class="word">${escape_html(entry.word)}</span>${category}${hint}<span class="spacer"></span><button class="link-btn" type="button" data-remove-word="${i}">Remove</button></div>`;
    })
    .join('');
}

function add_words(event) {
  event.preventDefault();
  const given = $('dict-word')
    .value.split(',')
    .map((w) => w.trim())
    .filter(Boolean);
  if (given.length === 0) return;
  // A hint only makes sense for one word.
  const hint = given.length === 1 ? $('dict-hint').value.trim() : '';
  const category = $('dict-category').value;
  // Compared with the stored words only: a word given twice in one input is added twice.
  const stored = new Set(words().map((entry) => String(entry.word).toLowerCase()));
  const fresh = given
    .filter((word) => !stored.has(word.toLowerCase()))
    .map((word) => ({ word, hint, category }));
  if (fresh.length === 0) {
    show_toast('Already in your dictionary');
    return;
  }
  $('dict-word').value = '';
  $('dict-hint').value = '';
  change_settings({ dictionary: [...words(), ...fresh] });
}

export function init_dictionary_page() {
  $('dict-form').addEventListener('submit', add_words);
  $('dict-list').addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-remove-word]') : null;
    if (!button) return;
    const index = Number(button.dataset.removeWord);
    change_settings({ dictionary: words().filter((_, i) => i !== index) });
  });
  register_render('dictionary', draw_dictionary);
}
