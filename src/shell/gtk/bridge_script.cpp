/*
 * Holds the page-side half of the bridge as one script text. Its invoke sends a command as JSON
 * text over the "quillora" handler and resolves with the parsed JSON reply, or rejects with the
 * shell's error text. listen records handlers that the shell's dispatch script later calls by
 * event name, and a capturing mousedown listener turns presses on drag regions into window
 * requests.
 */
#include "shell/gtk/bridge_script.hpp"

namespace shell::gtk {

// Injected at document start into the top frame of our own pages only.
// window.__QUILLORA__ is frozen and not configurable, so page code cannot
// replace it. Calls go to the native handler "quillora" as JSON text and come
// back as JSON text; window requests (drag, maximize) use "quillora_window".
std::string_view bridge_script() {
  // invoke rejects at once when its arguments cannot be turned into JSON (a cycle, for instance)
  // and sends {} when they are undefined. listen resolves with a function that removes just that
  // registration. dispatch copies the handler set before calling, so a handler that removes itself
  // or adds another does not change the current round, and a throwing handler is logged without
  // stopping the rest. A click count of 2 asks for maximize; 0 or 1 starts a drag with the default
  // action prevented; 3 or more does nothing.
  return R"js((function () {
  'use strict';
  if (window.__QUILLORA__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.quillora) return;
  var calls = handlers.quillora;
  var windowRequests = handlers.quillora_window;
  var listeners = new Map();

  function invoke(cmd, args) {
    var body;
    try {
      body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(new Error('The arguments of ' + cmd + ' could not be sent: ' + e.message));
    }
    return calls.postMessage(body).then(function (text) { return JSON.parse(text); });
  }

  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject(new Error('listen needs a handler function'));
    var key = String(name);
    var set = listeners.get(key);
    if (!set) {
      set = new Set();
      listeners.set(key, set);
    }
    // One entry per registration, so the same function can be added twice
    // and each removal ends only its own.
    var entry = { handler: handler };
    set.add(entry);
    return Promise.resolve(function () { set.delete(entry); });
  }

  function dispatch(name, payload) {
    var set = listeners.get(String(name));
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try {
        entry.handler(payload);
      } catch (e) {
        console.error(e);
      }
    });
  }

  Object.defineProperty(window, '__QUILLORA__', {
    value: Object.freeze({ invoke: invoke, listen: listen, dispatch: dispatch }),
    writable: false,
    enumerable: false,
    configurable: false
  });

  // Drag regions: a left press on an element marked data-drag-region (but
  // not on a control inside it) moves the window; a double click toggles
  // maximize.
  var CONTROLS = 'a, button, input, select, textarea, label, [contenteditable]';
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !windowRequests) return;
    var target = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    if (!target) return;
    var region = target.closest('[data-drag-region]');
    if (!region) return;
    var control = target.closest(CONTROLS);
    if (control && region.contains(control)) return;
    if (e.detail === 2) {
      windowRequests.postMessage('toggle_maximize');
    } else if (e.detail < 2) {
      e.preventDefault();
      windowRequests.postMessage('drag');
    }
  }, true);
})();
)js";
}

}  // namespace shell::gtk
