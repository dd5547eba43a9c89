// The update card on the About tab of Settings and the sidebar's update chip.
import '../styles/update.css';
import { invoke } from '../event.js';
import { go_to_page, on_event, provide } from '../frame.js';
import { show_toast } from '../toast.js';

const $ = (id) => document.getElementById(id);

const ERROR_TEXT_MAX = 160;

const card = {
  state: 'idle', // idle, checking, latest, available, installing, error
  running: '',
  update: null, // { version, notes }
  progress: null, // 0..1 or null
  error: '',
};

function lines() {
  const running = card.running;
  const next = card.update?.version ?? '';
  switch (card.state) {
    case 'checking':
      return ['Checking for updates…', '', 'Checking…'];
    case 'latest':
      return ['Quillora is up to date', `Version ${running}`, 'Check for Updates'];
    case 'available':
      return [`Quillora ${next} is available`, card.update?.notes || `You have version ${running}.`, 'Install & Restart'];
    case 'installing': {
      const p = Number(card.progress) || 0;
      const detail = p < 1 ? `Downloading… ${Math.round(p * 100)}%` : 'Restarting…';
      return [`Installing Quillora ${next}…`, detail, 'Installing…'];
    }
    case 'error':
      return [
        "Couldn't check for updates",
        `Check your internet connection, then try again. (${card.error.slice(0, ERROR_TEXT_MAX)})`,
        'Try Again',
      ];
    default:
      return [`Quillora ${running}`, 'Quillora checks for updates automatically.', 'Check for Updates'];
  }
}

function draw() {
  const [status, detail, label] = lines();
  $('update-status').textContent = status;
  $('update-detail').textContent = detail;
  const button = $('update-button');
  button.textContent = label;
  button.disabled = card.state === 'checking' || card.state === 'installing';
  button.classList.toggle('primary', card.state === 'available');
  button.classList.toggle('soft', card.state !== 'available');
  const bar = $('update-progress');
  bar.hidden = card.state !== 'installing';
  bar.value = Number(card.progress) || 0;

  const chip = $('update-chip');
  if (card.state === 'available') {
    const dot = document.createElement('span');
    dot.className = 'update-dot';
    dot.setAttribute('aria-hidden', 'true');
    const text = document.createElement('span');
    text.className = 'chip-label';
    text.textContent = `Update available: ${card.update?.version ?? ''}`;
    chip.replaceChildren(dot, text);
    chip.hidden = false;
  } else {
    chip.hidden = true;
    chip.replaceChildren();
  }
}

async function check() {
  if (card.state === 'checking' || card.state === 'installing') return;
  card.state = 'checking';
  draw();
  try {
    card.update = await invoke('check_update');
    card.state = card.update ? 'available' : 'latest';
  } catch (err) {
    card.error = String(err);
    card.state = 'error';
  }
  draw();
}

async function install() {
  card.state = 'installing';
  card.progress = 0;
  draw();
  try {
    // On success the application restarts and this never answers.
    await invoke('install_update');
  } catch (err) {
    card.state = 'available';
    draw();
    show_toast(`Update failed: ${err}`, true);
  }
}

function open_about() {
  go_to_page('settings', 'about');
}

export function init_update_card() {
  $('update-button').addEventListener('click', () => {
    if (card.state === 'available') install();
    else check();
  });
  $('update-chip').addEventListener('click', open_about);

  on_event('update-available', (info) => {
    if (card.state === 'installing') return;
    card.update = info;
    card.state = 'available';
    draw();
  });
  on_event('update-progress', (progress) => {
    card.progress = progress;
    draw();
  });
  on_event('check-updates', () => {
    open_about();
    check();
  });
  provide('app_info', (info) => {
    card.running = String(info?.version ?? '');
    draw();
  });
}
