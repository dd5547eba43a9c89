// The bridge module (ui/src/event.js) over a stand-in for the shell's
// injected object, run in Node.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, listen } from '../../ui/src/event.js';

let calls;
let handlers;
beforeEach(() => {
  calls = [];
  handlers = new Map();
  globalThis.window = {
    __QUILLORA__: {
      invoke: (cmd, args) => {
        calls.push([cmd, args]);
        if (cmd === 'install_update') return Promise.reject(new Error('Quillora is already up to date.'));
        if (cmd === 'plain_reject') return Promise.reject('Command plain_reject not found');
        if (cmd === 'throws') throw new Error('bridge broke');
        return Promise.resolve(cmd === 'check_update' ? null : { echo: args });
      },
      listen: (name, fn) => {
        handlers.set(name, fn);
        return Promise.resolve(() => handlers.delete(name));
      },
    },
  };
});

test('invoke sends an empty object by default and resolves with the answer', async () => {
  assert.equal(await invoke('check_update'), null);
  assert.deepEqual(calls, [['check_update', {}]]);
  assert.deepEqual(await invoke('delete_dictation', { at: 5 }), { echo: { at: 5 } });
});

test('invoke rejects with the plain error text, whatever form the shell used', async () => {
  const rows = [
    ['install_update', 'Quillora is already up to date.'],
    ['plain_reject', 'Command plain_reject not found'],
    ['throws', 'bridge broke'],
  ];
  for (const [cmd, text] of rows) {
    const err = await invoke(cmd).then(
      () => assert.fail(`${cmd} resolved`),
      (e) => e,
    );
    assert.equal(typeof err, 'string', cmd);
    assert.equal(err, text);
  }
});

test('without the shell object both operations reject with a text', async () => {
  delete globalThis.window.__QUILLORA__;
  await assert.rejects(invoke('app_info'), (e) => typeof e === 'string' && e.length > 0);
  await assert.rejects(listen('hud', () => {}), (e) => typeof e === 'string' && e.length > 0);
});

test('listen registers the handler and resolves with a function that ends it', async () => {
  const seen = [];
  const stop = await listen('history-changed', (payload) => seen.push(payload));
  handlers.get('history-changed')(null);
  assert.deepEqual(seen, [null]);
  stop();
  assert.equal(handlers.has('history-changed'), false);
});
