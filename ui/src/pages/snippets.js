// The page `snippets`: replacement rules (say "from", get "to"), kept in the
// settings record's `replacements`.
import '../styles/lists.css';
import { state } from '../state.js';
import { change_settings, save_settings_record, register_render } from '../frame.js';

const $ = (id) => document.getElementById(id);

function rules() {
  return Array.isArray(state.settings?.replacements) ? state.settings.replacements : [];
}

function field(index, key, placeholder, label) {
  const input = document.createElement('input');
  input.className = `input snippet-${key}`;
  input.type = 'text';
  input.placeholder = placeholder;
  input.autocomplete = 'off';
  input.setAttribute('aria-label', label);
  input.value = String(rules()[index]?.[key] ?? '');
  input.dataset.index = String(index);
  input.dataset.key = key;
  return input;
}

function draw_snippets() {
  const list = rules();
  $('snippet-empty').hidden = list.length > 0;
  $('snippet-rows').hidden = list.length === 0;
  $('snippet-rows').replaceChildren(
    ...list.map((_, i) => {
      const row = document.createElement('div');
      row.className = 'snippet-row';
      const remove = document.createElement('button');
      remove.className = 'link-btn';
      remove.type = 'button';
      remove.textContent = 'Remove';
      remove.dataset.removeSnippet = String(i);
      row.append(field(i, 'from', 'When I say…', 'When I say'), field(i, 'to', '…type this', 'Type this'), remove);
      return row;
    }),
  );
}

// Typing saves the whole record 500 ms after the last keystroke, quietly and
// without a redraw, so the field keeps the focus and the caret.
function on_type(event) {
  const input = event.target;
  if (!(input instanceof HTMLInputElement) || !input.dataset.key) return;
  const index = Number(input.dataset.index);
  const key = input.dataset.key;
  const list = rules().map((rule, i) => (i === index ? { ...rule, [key]: input.value } : rule));
  state.settings = { ...state.settings, replacements: list };
  save_settings_record({ debounce: true, quiet: true });
}

// Not saved yet: the new row goes out with the next save of any kind.
function add_snippet() {
  state.settings = { ...state.settings, replacements: [...rules(), { from: '', to: '' }] };
  draw_snippets();
  const inputs = $('snippet-rows').querySelectorAll('.snippet-from');
  inputs[inputs.length - 1]?.focus();
}

export function init_snippets_page() {
  $('snippet-add').addEventListener('click', add_snippet);
  $('snippet-rows').addEventListener('input', on_type);
  $('snippet-rows').addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-remove-snippet]') : null;
    if (!button) return;
    const index = Number(button.dataset.removeSnippet);
    change_settings({ replacements: rules().filter((_, i) => i !== index) });
  });
  register_render('snippets', draw_snippets);
}
