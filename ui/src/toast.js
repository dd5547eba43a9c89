// The one toast at the foot of the window.
let hide_timer = null;

export function show_toast(text, error = false) {
  const toast = document.getElementById('toast');
  toast.textContent = String(text);
  toast.classList.toggle('error', !!error);
  toast.hidden = false;
  clearTimeout(hide_timer);
  hide_timer = setTimeout(() => {
    toast.hidden = true;
    hide_timer = null;
  }, error ? 4000 : 1400);
}
