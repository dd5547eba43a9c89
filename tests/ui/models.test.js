// The Models page: a whole download with progress events, failure, delete
// with confirm, choosing models and the cloud, and the test transcription.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  use_pages,
  open_main,
  base_handlers,
  settings,
  models,
  wait_calls,
  toast,
} from './harness.js';

const env = use_pages();

const txt = (page, sel) => page.locator(sel).innerText();
const card = (page, id) => page.locator(`#model-cards [data-model="${id}"]`);
const USER = { id: 'u1', email: 'ana@example.com', name: 'Ana', avatar_url: '', created_at: '' };

async function open_models(options) {
  const opened = await open_main(env.browser, env.server.url, options);
  await opened.page.locator('#app').waitFor();
  await opened.page.evaluate(() => {
    const a = document.createElement('a');
    a.setAttribute('data-goto', 'models:local');
    document.body.append(a);
    a.click();
    a.remove();
  });
  return opened;
}

test('a whole download: progress events, completion, then the model is in use', async () => {
  const { page, fake, context } = await open_models({
    clock: true,
    handlers: base_handlers({ local_models: { value: models([]) }, download_model: { pending: true } }),
  });
  assert.equal(await txt(page, '#memory-notice'), 'This computer has 4 GB of RAM. Automatic is on: Quillora Lite is used.');
  assert.equal(await txt(page, '#test-model'), 'Download a model first');
  assert.equal(await page.isDisabled('#test-button'), true);
  assert.equal(await txt(page, `#model-cards [data-model="base"] .size`), '~142 MB');
  assert.match(await txt(page, `#model-cards [data-model="base"] .model-actions`), /Download\s+~142 MB, one time/);

  await card(page, 'base').locator('[data-model-action="download"]').click();
  await wait_calls(page, 'download_model');
  assert.deepEqual((await fake.calls('download_model'))[0].args, { id: 'base' });
  assert.equal(await txt(page, '#model-cards [data-model="base"] .hint'), 'Downloading… 0%');
  const steps = [
    [{ id: 'base', downloaded: 2097153, total: 0 }, 'Downloading… 0%'], // size unknown: no change
    [{ id: 'small', downloaded: 10, total: 20 }, 'Downloading… 0%'], // not started here
    [{ id: 'base', downloaded: 35_500_000, total: 142_000_000 }, 'Downloading… 25%'],
    [{ id: 'base', downloaded: 142_000_000, total: 142_000_000 }, 'Downloading… 100%'],
  ];
  for (const [payload, want] of steps) {
    await fake.emit('model-download', payload);
    assert.equal(await txt(page, '#model-cards [data-model="base"] .hint'), want, JSON.stringify(payload));
  }
  assert.equal(await page.locator('#model-cards [data-model="base"] progress').getAttribute('value'), '1');
  assert.equal(await page.locator('#model-cards [data-model="small"] progress').count(), 0);

  await fake.set('local_models', { value: models(['base']) });
  await fake.resolve('download_model', null);
  await page.waitForFunction(() => document.querySelector('#model-cards [data-model="base"] .in-use'));
  assert.deepEqual(await toast(page), { text: 'Model downloaded', error: false });
  assert.equal(await txt(page, '#model-cards [data-model="base"] .in-use'), 'In use (automatic)');
  assert.equal(await txt(page, '#model-cards [data-model="base"] .size'), '~142 MB · downloaded');
  assert.equal(await page.locator('#model-cards [data-model="base"] progress').count(), 0);
  assert.equal(await txt(page, '#test-model'), 'Quillora Lite');
  assert.equal(await page.isDisabled('#test-button'), false);
  assert.equal(await txt(page, '#status-title'), 'Ready to dictate');
  // A late event after completion changes nothing.
  await fake.emit('model-download', { id: 'base', downloaded: 1, total: 2 });
  assert.equal(await page.locator('#model-cards progress').count(), 0);
  await context.close();
});

test('a failed download shows the error and the Download button again', async () => {
  const { page, fake, context } = await open_models({
    clock: true,
    handlers: base_handlers({ local_models: { value: models(['base']) }, download_model: { pending: true } }),
  });
  await card(page, 'small').locator('[data-model-action="download"]').click();
  await wait_calls(page, 'download_model');
  await fake.reject('download_model', 'Download failed: HTTP 404');
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('error'));
  assert.deepEqual(await toast(page), { text: 'Download failed: HTTP 404', error: true });
  await wait_calls(page, 'local_models', 2);
  assert.equal(await card(page, 'small').locator('[data-model-action="download"]').count(), 1);
  assert.equal(await page.locator('#model-cards progress').count(), 0);
  await context.close();
});

test('delete asks first; use, automatic and the memory notice', async () => {
  const { page, fake, context } = await open_models({
    clock: true,
    handlers: base_handlers({ local_models: { value: models(['base', 'small']) }, machine_info: { value: { ram_gb: 7 } } }),
  });
  // 7 GB: automatic is base; small is downloaded but not in use.
  assert.equal(await txt(page, '#model-cards [data-model="base"] .in-use'), 'In use (automatic)');
  await card(page, 'small').locator('[data-model-action="use"]').click();
  await wait_calls(page, 'save_settings');
  assert.deepEqual((await fake.calls('save_settings'))[0].args.settings, settings({ local_model: 'small', stt_provider: 'local' }));
  assert.equal(await txt(page, '#model-cards [data-model="small"] .in-use'), 'In use');
  assert.equal(await txt(page, '#memory-notice'), 'This computer has 7 GB of RAM. You picked Quillora Pro. Let the app choose');
  await page.click('#memory-notice [data-model-action="auto"]');
  await wait_calls(page, 'save_settings', 2);
  assert.equal((await fake.calls('save_settings'))[1].args.settings.local_model, 'auto');
  assert.equal(await txt(page, '#memory-notice'), 'This computer has 7 GB of RAM. Automatic is on: Quillora Lite is used.');

  // Cancel deletes nothing.
  await card(page, 'small').locator('[data-model-action="delete"]').click();
  assert.equal(await txt(page, '#confirm-title'), 'Delete Quillora Pro?');
  assert.equal(await txt(page, '#confirm-message'), 'This frees ~466 MB on this computer. You can download it again any time.');
  await page.click('#confirm-cancel');
  assert.equal((await fake.calls('delete_model')).length, 0);
  // A failed delete shows its text and does not reload.
  await fake.set('delete_model', { error: 'Could not delete the model file.' });
  const lists = (await fake.calls('local_models')).length;
  await card(page, 'small').locator('[data-model-action="delete"]').click();
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Could not delete the model file.');
  assert.equal((await fake.calls('local_models')).length, lists);
  // A successful delete reloads the list and says so.
  await fake.set('delete_model', { value: null });
  await fake.set('local_models', { value: models(['base']) });
  await card(page, 'small').locator('[data-model-action="delete"]').click();
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Deleted');
  assert.deepEqual((await fake.calls('delete_model')).at(-1).args, { id: 'small' });
  assert.equal(await card(page, 'small').locator('[data-model-action="download"]').count(), 1);
  await context.close();
});

test('memory fit line: warning only when memory + 0.5 GB is below the need', async () => {
  const rows = [
    [7.5, 'Runs well with 8 GB+ RAM.'],
    [7, 'Needs 8 GB+ RAM. On this computer it may be slow or fail to load; Quillora Lite is used if it does.'],
    [0, 'Runs well with 8 GB+ RAM.'],
  ];
  for (const [ram, want] of rows) {
    const { page, context } = await open_models({ handlers: base_handlers({ machine_info: { value: { ram_gb: ram } } }) });
    assert.equal(await txt(page, '#model-cards [data-model="small"] .fit'), want, `${ram} GB`);
    const warn = await page.locator('#model-cards [data-model="small"] .fit.warn').count();
    assert.equal(warn, want.startsWith('Needs') ? 1 : 0);
    await context.close();
  }
});

test('cloud card: sign in first, then use it for dictation', async () => {
  let opened = await open_models();
  await opened.page.click('[data-models-tab="cloud"]');
  assert.equal(await txt(opened.page, '#cloud-card h3'), 'Quillora Ultra');
  assert.equal(await txt(opened.page, '#cloud-card .model-actions'), 'Sign in to use it.');
  await opened.context.close();

  opened = await open_models({ handlers: base_handlers({ auth_status: { value: { configured: true, user: USER } } }) });
  const { page, fake, context } = opened;
  await page.click('[data-models-tab="cloud"]');
  await page.click('#cloud-card [data-model-action="cloud"]');
  await wait_calls(page, 'save_settings');
  assert.equal((await fake.calls('save_settings'))[0].args.settings.stt_provider, 'sarvam');
  assert.equal(await txt(page, '#cloud-card .model-actions'), '· used for dictation');
  assert.equal(await txt(page, '#status-line'), 'Hold Right Ctrl · Quillora Ultra');
  await context.close();
});

test('test transcription: start, timer, stop, result and failures', async () => {
  const { page, fake, context } = await open_models({
    clock: true,
    handlers: base_handlers({
      local_models: { value: models(['base', 'small']) },
      start_test_recording: { error: 'No microphone found.' },
      stop_test_recording: { pending: true },
    }),
  });
  assert.equal(await page.inputValue('#test-model'), 'base', 'the effective model is preselected');
  await page.click('#test-button');
  await page.waitForFunction(() => document.getElementById('test-result').textContent === 'No microphone found.');
  assert.equal(await page.locator('#test-result.error').count(), 1);
  assert.equal(await txt(page, '#test-button'), 'Start recording');

  await fake.set('start_test_recording', { value: null });
  await page.selectOption('#test-model', 'small');
  await page.click('#test-button');
  await page.waitForFunction(() => document.getElementById('test-button').textContent === 'Stop + transcribe');
  assert.equal(await page.locator('#test-result.error').count(), 0);
  assert.equal(await txt(page, '#test-result'), 'Listening… speak now, then click Stop.');
  assert.equal(await txt(page, '#test-timer'), '0:00 / 20:00');
  await page.clock.runFor(7000);
  assert.equal(await txt(page, '#test-timer'), '0:07 / 20:00');
  // A redraw while recording keeps the choice and the button.
  await page.click('.sidebar [data-page="settings"]');
  await page.selectOption('#language-select', 'en');
  await page.click('text=Manage models');
  assert.equal(await page.inputValue('#test-model'), 'small');
  assert.equal(await page.isDisabled('#test-button'), false);

  await page.click('#test-button');
  await wait_calls(page, 'stop_test_recording');
  assert.deepEqual((await fake.calls('stop_test_recording'))[0].args, { model: 'small' });
  assert.equal(await page.isDisabled('#test-button'), true);
  assert.equal(await txt(page, '#test-button'), 'Transcribing…');
  assert.equal(await txt(page, '#test-result'), 'Transcribing…');
  assert.equal(await page.locator('#test-timer').isVisible(), false);
  await fake.resolve('stop_test_recording', { text: 'first line\n  second   line', audio_secs: 7.4, transcribe_ms: 1234 });
  await page.waitForFunction(() => document.getElementById('test-button').textContent === 'Start recording');
  assert.equal(await page.isDisabled('#test-button'), false);
  assert.equal(
    await page.locator('#test-result .result-text').textContent(),
    'first line\n  second   line',
  );
  assert.equal(await txt(page, '#test-result .result-timing'), '0:07 of audio → transcribed in 1.2 s');
  assert.equal(
    await page.evaluate(() => getComputedStyle(document.getElementById('test-result')).whiteSpace),
    'pre-wrap',
  );

  // Empty text, then a failure.
  await page.click('#test-button');
  await page.waitForFunction(() => document.getElementById('test-button').textContent === 'Stop + transcribe');
  await page.click('#test-button');
  await wait_calls(page, 'stop_test_recording', 2);
  await fake.resolve('stop_test_recording', { text: '', audio_secs: 0.5, transcribe_ms: 40 });
  await page.waitForFunction(() => document.querySelector('#test-result .result-text'));
  assert.equal(await txt(page, '#test-result .result-text'), '(no speech detected)');
  assert.equal(await txt(page, '#test-result .result-timing'), '0:00 of audio → transcribed in 0.0 s');

  await page.click('#test-button');
  await page.waitForFunction(() => document.getElementById('test-button').textContent === 'Stop + transcribe');
  await page.click('#test-button');
  await wait_calls(page, 'stop_test_recording', 3);
  await fake.reject('stop_test_recording', "Didn't catch that");
  await page.waitForFunction(() => document.getElementById('test-result').classList.contains('error'));
  assert.equal(await txt(page, '#test-result'), "Didn't catch that");
  assert.equal(await txt(page, '#test-button'), 'Start recording');
  await context.close();
});

test('test transcription stops once at the recording limit', async () => {
  const { page, fake, context } = await open_models({
    clock: true,
    handlers: base_handlers({ get_settings: { value: settings({ max_recording_mins: 1 }) } }),
  });
  await page.click('#test-button');
  await page.waitForFunction(() => document.getElementById('test-timer').textContent === '0:00 / 1:00');
  await page.clock.runFor(59_750);
  assert.equal(await txt(page, '#test-timer'), '0:59 / 1:00');
  assert.equal((await fake.calls('stop_test_recording')).length, 0);
  await page.clock.runFor(250);
  await wait_calls(page, 'stop_test_recording');
  await page.clock.runFor(5000);
  assert.equal((await fake.calls('stop_test_recording')).length, 1);
  assert.deepEqual((await fake.calls('stop_test_recording'))[0].args, { model: 'base' });
  await page.waitForFunction(() => document.querySelector('#test-result .result-text')?.textContent === 'hello');
  await context.close();
});
