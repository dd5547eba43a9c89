// An idle application must not keep painting: while the window is hidden or
// in the background, the page's endless animations hold still (the class
// `still` on the root pauses them; see the end of styles/main.css).
export function hold_still_while_idle(doc = document, win = window) {
  const update = () => {
    const idle = doc.visibilityState === 'hidden' || !doc.hasFocus();
    doc.documentElement.classList.toggle('still', idle);
  };
  win.addEventListener('focus', update);
  win.addEventListener('blur', update);
  doc.addEventListener('visibilitychange', update);
  update();
}
