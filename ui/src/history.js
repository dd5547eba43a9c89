// The history refresh: reload the history on `history-changed` (and after a
// delete or clear) and redraw what depends on it.
import { invoke } from './event.js';
import { state } from './state.js';
import { on_event, provide, render_slots, call_hook } from './frame.js';
import { show_toast } from './toast.js';

export async function refresh_history() {
  const before = state.history.length;
  try {
    state.history = await invoke('get_history');
  } catch (err) {
    show_toast(err, true);
    return;
  }
  if (call_hook('guide_step') === 'practice' && state.history.length > before) {
    call_hook('practice_measure', state.history[state.history.length - 1]);
  }
  render_slots('home', 'insights', 'models_cloud', 'status', 'settings_privacy');
}

export function init_history() {
  on_event('history-changed', () => refresh_history());
  provide('refresh_history', refresh_history);
}
