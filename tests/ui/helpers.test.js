// The page's pure helpers and derived values, run in Node straight from the
// sources (they touch no DOM).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  escape_html,
  format_count,
  format_minutes,
  format_size,
  format_clock,
  day_key,
} from '../../ui/src/format.js';
import {
  state,
  effective_model,
  effective_engine,
  engine_ready,
  engine_name,
  hotkey_entry,
  hotkey_table,
  microphone_state,
  platform_text,
} from '../../ui/src/state.js';
import { models, settings } from './harness.js';

// format_count below 10,000 follows the locale: checked in the page under a
// fixed one (history.test.js).
test('formatting helpers', () => {
  const rows = [
    [format_count, 10000, '10K'],
    [format_count, 12345, '12.3K'],
    [format_count, 1000000, '1M'],
    [format_count, 1234567, '1.2M'],
    [format_minutes, 0.5, '30s'],
    [format_minutes, 45.4, '45m'],
    [format_minutes, 125, '2h 5m'],
    [format_minutes, 119.6, '2h 0m'],
    [format_size, 142, '~142 MB'],
    [format_size, 1500, '~1.50 GB'],
    [format_clock, 5, '0:05'],
    [format_clock, 75.9, '1:15'],
    [format_clock, 750, '12:30'],
  ];
  for (const [fn, input, want] of rows) assert.equal(fn(input), want, `${fn.name}(${input})`);
});

test('escape_html replaces the five markup characters', () => {
  assert.equal(
    escape_html(`<img src=x onerror="alert('x')">&`),
    '&lt;img src=x onerror=&quot;alert(&#39;x&#39;)&quot;&gt;&amp;',
  );
  assert.equal(escape_html(null), '');
});

test('day_key is equal exactly for the same local day', () => {
  const a = new Date(2025, 2, 4, 0, 1).getTime();
  const b = new Date(2025, 2, 4, 23, 59).getTime();
  const c = new Date(2025, 2, 3, 23, 59).getTime();
  assert.equal(day_key(a), day_key(b));
  assert.notEqual(day_key(a), day_key(c));
});

test('effective model, engine and readiness', () => {
  const rows = [
    // ram, local_model, downloaded, effective model, ready
    [8, 'auto', [], 'small', false],
    [7, 'auto', [], 'base', false],
    [8, 'auto', ['base'], 'base', true],
    [8, 'auto', ['small'], 'small', true],
    [4, 'small', ['base'], 'small', false],
    [4, 'large', ['base'], 'base', true],
  ];
  for (const [ram, chosen, downloaded, want, ready] of rows) {
    Object.assign(state, {
      ram_gb: ram,
      models: models(downloaded),
      settings: settings({ local_model: chosen }),
      auth: { configured: true, user: null },
    });
    assert.equal(effective_model(), want, `${ram} GB ${chosen} ${downloaded}`);
    assert.equal(engine_ready(), ready, `ready: ${ram} GB ${chosen} ${downloaded}`);
  }
  // The cloud counts only with a signed-in user.
  state.settings = settings({ stt_provider: 'sarvam' });
  state.models = models([]);
  state.auth = { configured: true, user: null };
  assert.equal(effective_engine(), 'local');
  assert.equal(engine_ready(), false);
  state.auth = { configured: true, user: { email: 'a@b.c' } };
  assert.equal(effective_engine(), 'sarvam');
  assert.equal(engine_ready(), true);
  assert.equal(engine_name('sarvam'), 'Quillora Ultra');
  state.models = [];
  assert.equal(engine_name('local'), 'On-device model');
});

test('hotkey table by platform, unknown key falls back to fn', () => {
  state.platform = 'linux';
  state.settings = settings({ hotkey: 'right_option' });
  assert.deepEqual(
    [hotkey_entry().label, hotkey_entry().short, hotkey_entry().symbol, hotkey_entry().name],
    ['Right Alt', 'Right Alt', 'Alt', 'alt'],
  );
  state.settings = settings({ hotkey: 'caps_lock' });
  assert.equal(hotkey_entry().label, 'Right Ctrl');
  // Both names of Right Ctrl find its one entry; no two entries share a key.
  for (const hotkey of ['fn', 'right_control']) {
    state.settings = settings({ hotkey });
    assert.equal(hotkey_entry().id, 'fn', hotkey);
    assert.equal(hotkey_entry().short, 'Right Ctrl', hotkey);
  }
  for (const platform of ['linux', 'macos']) {
    state.platform = platform;
    const keys = hotkey_table().map((row) => row.name);
    assert.equal(new Set(keys).size, keys.length, `${platform}: ${keys}`);
  }
  state.settings = settings({ hotkey: 'caps_lock' });
  state.platform = 'macos';
  assert.equal(hotkey_entry().label, 'Fn (🌐)');
  state.settings = settings({ hotkey: 'right_command' });
  assert.equal(hotkey_entry().short, 'Right ⌘');
  assert.equal(platform_text('on every Mac.'), 'on every Mac.');
  state.platform = 'linux';
  assert.equal(platform_text('One account, every Mac.'), 'One account, every computer.');
  assert.equal(platform_text('macOS'), 'macOS');
});

test('microphone state: permission first, then the last answer', () => {
  state.permissions = { accessibility: true, input_monitoring: true, microphone: false };
  state.mic_answer = null;
  assert.equal(microphone_state(), null);
  state.mic_answer = false;
  assert.equal(microphone_state(), false);
  state.permissions.microphone = true;
  assert.equal(microphone_state(), true);
});
