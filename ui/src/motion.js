// An idle application must not keep painting. The decorations play a few
// cycles and rest; while the window is hidden or in the background they hold
// still (the class `still` on the root pauses them), and when the user comes
// back they play their cycles again (the class `replay`, on for one style
// pass, restarts them). See the end of styles/main.css.
export function hold_still_while_idle(doc = document, win = window) {
  const root = doc.documentElement;
  const update = () => {
    const idle = doc.visibilityState === 'hidden' || !doc.hasFocus();
    const was_idle = root.classList.contains('still');
    root.classList.toggle('still', idle);
    if (was_idle && !idle) {
      root.classList.add('replay');
      void getComputedStyle(root).animationName;
      for (const el of doc.querySelectorAll('.hero-bars i, .caret, .mock-pill i')) void getComputedStyle(el).animationName;
      root.classList.remove('replay');
    }
  };
  win.addEventListener('focus', update);
  win.addEventListener('blur', update);
  doc.addEventListener('visibilitychange', update);
  update();
}
