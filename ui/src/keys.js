// Key chips: every element marked data-key-short shows the hotkey's short form.
import { hotkey_entry } from './state.js';

export function write_key_chips(root = document) {
  const short = hotkey_entry().short;
  for (const chip of root.querySelectorAll('[data-key-short]')) chip.textContent = short;
}
