// Page "models": on-device models (download, use, delete), the cloud engine,
// and the test transcription.
import { invoke } from '../event.js';
import {
  state,
  effective_model,
  model_name,
  auto_model,
  cloud_available,
} from '../state.js';
import { escape_html, format_size, format_clock } from '../format.js';
import {
  change_settings,
  render_all,
  register_render,
  provide,
  call_hook,
  on_event,
} from '../frame.js';
import { show_toast } from '../toast.js';
import { ask_confirm } from '../dialogs.js';

const $ = (id) => document.getElementById(id);

const CLOUD_DESCRIPTION =
  'Multilingual cloud speech: Hindi, Marathi, Tamil, Telugu, Bengali, Gujarati, Kannada, Malayalam, Punjabi, Odia, Urdu, Assamese and English, including mixed speech like Hinglish.';

// Test recording: the 250 ms timer while one runs, and when it started.
let test_timer = null;
let test_started_at = 0;
let test_limit_secs = 0;
let stopping = false; // between the stop and the answer of stop_test_recording

// ---- tabs ----

function show_tab(tab) {
  for (const btn of document.querySelectorAll('[data-models-tab]')) {
    const active = btn.dataset.modelsTab === tab;
    btn.classList.toggle('active', active);
    btn.setAttribute('aria-selected', String(active));
  }
  for (const pane of document.querySelectorAll('[data-models-pane]')) {
    pane.hidden = pane.dataset.modelsPane !== tab;
  }
}

// ---- drawing ----

function draw_memory_notice() {
  const gb = Math.round(state.ram_gb);
  const head = `<b>This computer has ${gb} GB of RAM.</b> `;
  if ((state.settings?.local_model ?? 'auto') === 'auto') {
    $('memory-notice').innerHTML =
      `${head}Automatic is on: ${escape_html(model_name(effective_model()))} is used.`;
  } else {
    $('memory-notice').innerHTML =
      `${head}You picked ${escape_html(model_name(state.settings.local_model))}. ` +
      `<button type="button" class="link-btn" data-model-action="auto">Let the app choose</button>`;
  }
}

function model_card(model) {
  const id = escape_html(model.id);
  const size = format_size(model.size_mb);
  const needs = Number(model.min_ram_gb) || 0;
  const warn = state.ram_gb > 0 && state.ram_gb + 0.5 < needs;
  const fit = warn
    ? `<p class="fit warn">Needs ${needs} GB+ RAM. On this computer it may be slow or fail to load; Quillora Lite is used if it does.</p>`
    : `<p class="fit">Runs well with ${needs} GB+ RAM.</p>`;
  let actions;
  if (state.progress.has(model.id)) {
    const fraction = state.progress.get(model.id);
    actions =
      `<progress class="progress" max="1" value="${fraction}"></progress>` +
      `<span class="hint">Downloading… ${Math.round(fraction * 100)}%</span>`;
  } else if (model.downloaded && model.id === effective_model()) {
    const auto = (state.settings?.local_model ?? 'auto') === 'auto' ? ' (automatic)' : '';
    actions =
      `<span class="in-use">In use${auto}</span>` +
      `<button type="button" class="link-btn" data-model-action="delete" data-id="${id}">Delete</button>`;
  } else if (model.downloaded) {
    actions =
      `<button type="button" class="btn soft small" data-model-action="use" data-id="${id}">Use</button>` +
      `<button type="button" class="link-btn" data-model-action="delete" data-id="${id}">Delete</button>`;
  } else {
    actions =
      `<button type="button" class="btn primary small" data-model-action="download" data-id="${id}">Download</button>` +
      `<span class="hint">${size}, one time</span>`;
  }
  return (
    `<div class="card model-card" data-model="${id}">` +
    `<div class="model-main">` +
    `<h3>${escape_html(model.name)}</h3>` +
    `<p class="size">${size}${model.downloaded ? ' · downloaded' : ''}</p>` +
    `<p class="desc">${escape_html(model.description)}</p>` +
    fit +
    `</div>` +
    `<div class="model-actions">${actions}</div>` +
    `</div>`
  );
}

function draw_model_cards() {
  $('model-cards').innerHTML = state.models.map(model_card).join('');
}

function draw_test_select() {
  const select = $('test-model');
  const current = select.value;
  const downloaded = state.models.filter((m) => m.downloaded);
  if (!downloaded.length) {
    select.innerHTML = '<option value="">Download a model first</option>';
  } else {
    select.innerHTML = downloaded
      .map((m) => `<option value="${escape_html(m.id)}">${escape_html(m.name)}</option>`)
      .join('');
    const wanted = current || effective_model();
    select.value = downloaded.some((m) => m.id === wanted) ? wanted : downloaded[0].id;
  }
  if (!test_timer && !stopping) $('test-button').disabled = !downloaded.length;
}

function draw_cloud_card() {
  let foot;
  if (cloud_available()) {
    foot =
      state.settings?.stt_provider === 'sarvam'
        ? '<span class="hint">· used for dictation</span>'
        : '<button type="button" class="btn soft small" data-model-action="cloud">Use for dictation</button>';
  } else {
    foot = '<span class="hint">Sign in to use it.</span>';
  }
  $('cloud-card').innerHTML =
    `<div class="model-main"><h3>Quillora Ultra</h3><p class="desc">${CLOUD_DESCRIPTION}</p></div>` +
    `<div class="model-actions">${foot}</div>`;
}

// The parts a download step redraws.
function draw_local() {
  draw_model_cards();
  draw_memory_notice();
  draw_test_select();
}

export function draw_models_page() {
  draw_local();
  draw_cloud_card();
}

// ---- download and delete ----

// Shared with the guide's model step.
export async function download_model(id) {
  state.progress.set(id, 0);
  draw_local();
  call_hook('draw_guide_model_step');
  try {
    await invoke('download_model', { id });
    show_toast('Model downloaded');
  } catch (err) {
    show_toast(err, true);
  }
  state.progress.delete(id);
  try {
    state.models = await invoke('local_models');
  } catch (err) {
    show_toast(err, true);
  }
  render_all();
}

function on_download_event(payload) {
  const id = payload?.id;
  const total = Number(payload?.total) || 0;
  if (!state.progress.has(id) || total === 0) return;
  state.progress.set(id, Math.min(1, Math.max(0, Number(payload.downloaded) / total)));
  draw_local();
  call_hook('draw_guide_model_step');
}

async function delete_model(id) {
  const model = state.models.find((m) => m.id === id);
  if (!model) return;
  const ok = await ask_confirm(
    `Delete ${model.name}?`,
    `This frees ${format_size(model.size_mb)} on this computer. You can download it again any time.`,
    'Delete',
  );
  if (!ok) return;
  try {
    await invoke('delete_model', { id });
  } catch (err) {
    show_toast(err, true);
    return;
  }
  try {
    state.models = await invoke('local_models');
  } catch (err) {
    show_toast(err, true);
  }
  render_all();
  show_toast('Deleted');
}

// Window focus: take the list only when a model file appeared or vanished.
export async function refresh_models_on_focus() {
  let list;
  try {
    list = await invoke('local_models');
  } catch (err) {
    show_toast(err, true);
    return;
  }
  if (!Array.isArray(list)) return;
  const changed =
    list.length !== state.models.length ||
    list.some((m) => {
      const mine = state.models.find((x) => x.id === m.id);
      return !mine || !!mine.downloaded !== !!m.downloaded;
    });
  if (changed) {
    state.models = list;
    render_all();
  }
}

// ---- test transcription ----

function result_box() {
  return $('test-result');
}

async function start_test() {
  test_limit_secs = (Number(state.settings?.max_recording_mins) || 0) * 60;
  const box = result_box();
  box.hidden = false;
  box.classList.remove('error');
  try {
    await invoke('start_test_recording');
  } catch (err) {
    box.classList.add('error');
    box.textContent = String(err);
    return;
  }
  test_started_at = Date.now();
  box.textContent = 'Listening… speak now, then click Stop.';
  $('test-button').textContent = 'Stop + transcribe';
  $('test-timer').hidden = false;
  test_timer = setInterval(tick, 250);
  tick();
}

function tick() {
  const elapsed = (Date.now() - test_started_at) / 1000;
  $('test-timer').textContent = `${format_clock(elapsed)} / ${format_clock(test_limit_secs)}`;
  if (elapsed >= test_limit_secs) stop_test();
}

async function stop_test() {
  if (!test_timer) return; // the limit and the button can meet: stop once
  clearInterval(test_timer);
  test_timer = null;
  stopping = true;
  $('test-timer').hidden = true;
  const button = $('test-button');
  const box = result_box();
  button.disabled = true;
  button.textContent = 'Transcribing…';
  box.textContent = 'Transcribing…';
  const model = $('test-model').value || null;
  try {
    const answer = await invoke('stop_test_recording', { model });
    const text = String(answer?.text ?? '');
    const audio = format_clock(Number(answer?.audio_secs) || 0);
    const secs = ((Number(answer?.transcribe_ms) || 0) / 1000).toFixed(1);
    box.classList.remove('error');
    box.innerHTML =
      `<div class="result-text">${text ? escape_html(text) : '(no speech detected)'}</div>` +
      `<div class="result-timing">${audio} of audio → transcribed in ${secs} s</div>`;
  } catch (err) {
    box.classList.add('error');
    box.textContent = String(err);
  }
  stopping = false;
  button.disabled = false;
  button.textContent = 'Start recording';
}

// ---- wiring ----

export function init_models_page() {
  for (const btn of document.querySelectorAll('[data-models-tab]')) {
    btn.addEventListener('click', () => show_tab(btn.dataset.modelsTab));
  }
  $('page-models').addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-model-action]') : null;
    if (!target) return;
    const id = target.dataset.id;
    switch (target.dataset.modelAction) {
      case 'download':
        download_model(id);
        break;
      case 'use':
        change_settings({ local_model: id, stt_provider: 'local' });
        break;
      case 'delete':
        delete_model(id);
        break;
      case 'auto':
        change_settings({ local_model: 'auto' });
        break;
      case 'cloud':
        change_settings({ stt_provider: 'sarvam' });
        break;
    }
  });
  $('test-button').addEventListener('click', () => {
    if (test_timer) stop_test();
    else start_test();
  });

  on_event('model-download', on_download_event);
  register_render('models', draw_models_page);
  register_render('models_cloud', draw_cloud_card);
  provide('tab:models', show_tab);
  provide('download_model', download_model);
  provide('auto_model_name', () => model_name(auto_model()));
}
