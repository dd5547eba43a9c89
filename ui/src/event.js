// Page side of the native bridge, shared by both windows. The shell injects
// window.__QUILLORA__ before any page script runs. A failed call rejects with
// the native error text itself (WebKit wraps it in an Error), so every screen
// can show the rejection as it is.

function error_text(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

function bridge() {
  const b = window.__QUILLORA__;
  if (!b) throw 'Quillora could not reach its native side.';
  return b;
}

export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    Promise.resolve()
      .then(() => bridge().invoke(cmd, args))
      .then(resolve, (err) => reject(error_text(err)));
  });
}

export function listen(name, handler) {
  return new Promise((resolve, reject) => {
    Promise.resolve()
      .then(() => bridge().listen(name, handler))
      .then(resolve, (err) => reject(error_text(err)));
  });
}
