// Shared harness of the page tests: a static server for ui/dist on loopback,
// Debian's Chromium through playwright-core, and a fake native bridge.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
// QUILLORA_UI_DIST points the tests at another build output (a private build
// while someone else rebuilds ui/dist).
export const DIST = path.resolve(process.env.QUILLORA_UI_DIST ?? path.join(here, '../../ui/dist'));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// Serves ui/dist by exact path, like the shell's asset scheme.
export function start_server() {
  if (!fs.existsSync(path.join(DIST, 'index.html'))) {
    throw new Error(`${DIST}/index.html is missing: run "npm run build" in ui/ first`);
  }
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = path.normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = path.join(DIST, rel);
    if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// One static server and one browser for a test file: registers the file's
// before/after hooks and returns the object they fill in.
export function use_pages() {
  const env = {};
  before(async () => {
    env.server = await start_server();
    env.browser = await launch_browser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

export function launch_browser() {
  return chromium.launch({
    executablePath: process.env.QUILLORA_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// The page side of the fake bridge. `init.handlers` maps a command to
//   { value }            answer with the value
//   { error }            reject with an Error carrying the text (as WebKit does)
//   { pending: true }    hold the call until the test resolves or rejects it
//   { sequence: [...] }  one answer per call; the last one repeats
// Every invoke and listen is recorded in order in window.__fake.log.
function install_fake(init) {
  const handlers = init.handlers;
  const log = [];
  const listeners = new Map();
  const held = new Map();
  const fake = {
    log,
    set(cmd, answer) {
      handlers[cmd] = answer;
    },
    emit(name, payload) {
      for (const fn of listeners.get(name) ?? []) fn(payload);
    },
    held(cmd) {
      return (held.get(cmd) ?? []).length;
    },
    resolve(cmd, value) {
      const call = (held.get(cmd) ?? []).shift();
      if (!call) throw new Error(`no held call of ${cmd}`);
      call.resolve(value ?? null);
    },
    reject(cmd, text) {
      const call = (held.get(cmd) ?? []).shift();
      if (!call) throw new Error(`no held call of ${cmd}`);
      call.reject(new Error(text));
    },
  };
  const invoke = (cmd, args) => {
    log.push({ cmd, args: JSON.parse(JSON.stringify(args ?? null)) });
    let answer = handlers[cmd];
    if (answer && Array.isArray(answer.sequence)) {
      answer = answer.sequence.length > 1 ? answer.sequence.shift() : answer.sequence[0];
    }
    if (!answer) return Promise.reject(new Error(`Command ${cmd} not found`));
    if ('error' in answer) return Promise.reject(new Error(answer.error));
    if (answer.pending) {
      return new Promise((resolve, reject) => {
        if (!held.has(cmd)) held.set(cmd, []);
        held.get(cmd).push({ resolve, reject });
      });
    }
    return Promise.resolve(JSON.parse(JSON.stringify(answer.value ?? null)));
  };
  const listen = (name, handler) => {
    log.push({ listen: name });
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(handler);
    return Promise.resolve(() => {
      const list = listeners.get(name);
      list.splice(list.indexOf(handler), 1);
    });
  };
  window.__fake = fake;
  window.__QUILLORA__ = Object.freeze({ invoke, listen, dispatch: (n, p) => fake.emit(n, p) });
}

export const MODELS = [
  {
    id: 'base',
    name: 'Quillora Lite',
    description: 'Fast and light.',
    size_mb: 142,
    downloaded: false,
    min_ram_gb: 4,
  },
  {
    id: 'small',
    name: 'Quillora Pro',
    description: 'More accurate.',
    size_mb: 466,
    downloaded: false,
    min_ram_gb: 8,
  },
];

export function settings(patch = {}) {
  return {
    stt_provider: 'local',
    stt_language: '',
    local_model: 'auto',
    hotkey: 'fn',
    max_recording_mins: 20,
    dictionary: [],
    replacements: [],
    save_history: true,
    user_name: '',
    onboarded: true,
    ...patch,
  };
}

export function models(downloaded = []) {
  return MODELS.map((m) => ({ ...m, downloaded: downloaded.includes(m.id) }));
}

// A ready, onboarded user on Linux with the base model and every permission.
export function base_handlers(over = {}) {
  return {
    platform_name: { value: 'linux' },
    get_settings: { value: settings() },
    local_models: { value: models(['base']) },
    machine_info: { value: { ram_gb: 4 } },
    get_history: { value: [] },
    get_permissions: { value: { accessibility: true, input_monitoring: true, microphone: true } },
    get_hotkey_route: { value: { route: 'x11', press_only: false, program: '', chords: ['', '', '', ''] } },
    get_launch_at_login: { value: false },
    app_info: { value: { version: '1.2.3', data_dir: '/home/u/.local/share/com.vantorel.app' } },
    auth_status: { value: { configured: false, user: null } },
    save_settings: { value: null },
    set_launch_at_login: { value: null },
    request_permission: { value: null },
    request_microphone: { value: true },
    reveal_data_folder: { value: null },
    download_model: { value: null },
    delete_model: { value: null },
    start_test_recording: { value: null },
    stop_test_recording: { value: { text: 'hello', audio_secs: 3, transcribe_ms: 420 } },
    ...over,
  };
}

// Opens the main page with the fake bridge. Options: handlers, clock (install
// Playwright's clock, paused), color_scheme, reduced_motion, viewport, locale.
export async function open_main(browser, base_url, options = {}) {
  const context = await browser.newContext({
    locale: options.locale ?? 'en-US',
    colorScheme: options.color_scheme ?? 'light',
    reducedMotion: options.reduced_motion ?? 'no-preference',
    viewport: options.viewport ?? { width: 1280, height: 820 },
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  await page.addInitScript(install_fake, { handlers: options.handlers ?? base_handlers() });
  if (options.clock) {
    // Installed a minute early: on a loaded machine seconds can pass before
    // the pause, and a pause in the past is refused.
    await page.clock.install({ time: new Date('2025-03-04T09:59:00') });
    await page.clock.pauseAt(new Date('2025-03-04T10:00:01'));
  }
  await page.goto(`${base_url}/index.html`);
  const fake = {
    log: () => page.evaluate(() => window.__fake.log),
    calls: async (cmd) => (await page.evaluate(() => window.__fake.log)).filter((e) => e.cmd === cmd),
    set: (cmd, answer) => page.evaluate(([c, s]) => window.__fake.set(c, s), [cmd, answer]),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload ?? null]),
    held: (cmd) => page.evaluate((c) => window.__fake.held(c), cmd),
    resolve: (cmd, value) => page.evaluate(([c, v]) => window.__fake.resolve(c, v), [cmd, value ?? null]),
    reject: (cmd, text) => page.evaluate(([c, t]) => window.__fake.reject(c, t), [cmd, text]),
  };
  return { page, context, fake, errors };
}

// Waits until the page has sent `count` calls of `cmd`.
export async function wait_calls(page, cmd, count = 1) {
  await page.waitForFunction(
    ([c, n]) => window.__fake.log.filter((e) => e.cmd === c).length >= n,
    [cmd, count],
  );
}

// Text of a visible toast, or null.
export async function toast(page) {
  return page.evaluate(() => {
    const t = document.getElementById('toast');
    return t.hidden ? null : { text: t.textContent, error: t.classList.contains('error') };
  });
}

// Opens the overlay page with the fake bridge (it only listens). Options:
// clock (install Playwright's clock, paused), viewport.
export async function open_overlay(browser, base_url, options = {}) {
  const context = await browser.newContext({
    locale: 'en-US',
    viewport: options.viewport ?? { width: 1280, height: 800 },
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  await page.addInitScript(install_fake, { handlers: {} });
  if (options.clock) {
    // Installed a minute early: on a loaded machine seconds can pass before
    // the pause, and a pause in the past is refused.
    await page.clock.install({ time: new Date('2025-03-04T09:59:00') });
    await page.clock.pauseAt(new Date('2025-03-04T10:00:01'));
  }
  await page.goto(`${base_url}/overlay.html`);
  await page.waitForFunction(() => window.__fake.log.filter((e) => e.listen).length >= 3);
  const fake = {
    log: () => page.evaluate(() => window.__fake.log),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload ?? null]),
  };
  return { page, context, fake, errors };
}

// A history record with the given counts.
export function record(words, audio_secs, at = 1) {
  return {
    at,
    words,
    audio_secs,
    latency_ms: 300,
    app: 'Mail',
    provider: 'local',
    polished: false,
    dictionary_fixes: 0,
    text: 'hello there friend',
  };
}

