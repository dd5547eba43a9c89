// Pure helpers shared by every screen of the main window.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every value from the native side or the user that goes into built markup
// passes through here; plain textContent needs nothing.
export function escape_html(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function one_decimal(x) {
  const s = x.toFixed(1);
  return s.endsWith('.0') ? s.slice(0, -2) : s;
}

export function format_count(count) {
  const n = Number(count) || 0;
  if (n >= 1_000_000) return `${one_decimal(n / 1_000_000)}M`;
  if (n >= 10_000) return `${one_decimal(n / 1_000)}K`;
  return n.toLocaleString();
}

export function format_minutes(minutes) {
  const m = Number(minutes) || 0;
  if (m < 1) return `${Math.round(m * 60)}s`;
  const total = Math.round(m);
  const hours = Math.floor(total / 60);
  const rest = total % 60;
  return hours >= 1 ? `${hours}h ${rest}m` : `${rest}m`;
}

export function format_size(size_mb) {
  const mb = Number(size_mb) || 0;
  if (mb >= 1000) return `~${(mb / 1000).toFixed(2)} GB`;
  return `~${mb} MB`;
}

export function format_clock(seconds) {
  const t = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(t / 60)}:${String(t % 60).padStart(2, '0')}`;
}

export function day_key(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}
