// The text caret stops blinking after the desktop's blink timeout without
// input, as GTK's own entries do. WebKit blinks its caret for as long as a
// field has the focus and only reads gtk-cursor-blink, not the timeout: a
// focused window left alone repainted twice a second for ever (in software,
// several percent of a core). So after the timeout the application sets
// gtk-cursor-blink off (WebKit then shows a steady caret) and hands the
// setting back to the desktop at the next key press, click, scroll or focus.
//
// WebKit reads the setting when the caret next toggles and keeps the caret
// as that toggle finds it: changed in a hidden half, the caret would stay
// hidden. The caret starts shown when it starts anew (a key, a click, a field
// taking the focus) and toggles every half blink cycle after that, so the
// setting changes in the middle of a shown half counted from the last start.
// Input that does not move the caret (a scroll, a modifier key) only puts
// the rest off.
#include <algorithm>
#include <string_view>

#include "shell/gtk/internal.hpp"

namespace shell::gtk {
namespace {

struct CaretRest {
  GtkSettings* settings = nullptr;
  gint64 last_input = 0;  // monotonic, microseconds
  gint64 last_start = 0;  // the caret's last start: a key, a click or a field's focus
  guint timer = 0;
  bool resting = false;
};

CaretRest g_rest;

// Tells the shell when a text field takes the focus (a page may focus one
// by itself, without any input).
constexpr std::string_view kFocusScript = R"(document.addEventListener('focusin', (event) => {
  if (event.target instanceof Element && event.target.matches('input, textarea, [contenteditable]'))
    window.webkit.messageHandlers.quillora_caret.postMessage(0);
}, true);)";

struct Blink {
  int timeout_s = 0;    // 0: the caret does not blink
  gint64 cycle_us = 0;  // one shown and one hidden half
};

Blink blink_settings() {
  gboolean blink = TRUE;
  int timeout = 10, time_ms = 1200;
  g_object_get(g_rest.settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout", &timeout,
               "gtk-cursor-blink-time", &time_ms, nullptr);
  return {blink ? std::max(timeout, 0) : 0, static_cast<gint64>(std::max(time_ms, 100)) * 1000};
}

// When to rest: the middle of the caret's first shown half at least the
// timeout after the last input.
gint64 rest_time(const Blink& b) {
  const gint64 earliest = g_rest.last_input + static_cast<gint64>(b.timeout_s) * G_USEC_PER_SEC;
  const gint64 first = g_rest.last_start + b.cycle_us / 4;
  const gint64 cycles = earliest > first ? (earliest - first + b.cycle_us - 1) / b.cycle_us : 0;
  return first + cycles * b.cycle_us;
}

gboolean on_timeout(gpointer);

void arm(gint64 delay_us) {
  if (g_rest.timer) return;
  const guint ms = static_cast<guint>(std::clamp<gint64>((delay_us + 999) / 1000, 1, G_MAXINT));
  g_rest.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, on_timeout, nullptr, nullptr);
}

// Fires at most once a timeout: input between firings only moves the
// stamp, and the timer sets itself again for what is left.
gboolean on_timeout(gpointer) {
  g_rest.timer = 0;
  const Blink b = blink_settings();
  if (b.timeout_s <= 0) return G_SOURCE_REMOVE;  // the caret does not blink
  const gint64 due = rest_time(b), now = g_get_monotonic_time();
  if (now < due) {
    arm(due - now);
    return G_SOURCE_REMOVE;
  }
  // A timer that fired late (a busy machine) may be past the shown half:
  // the caret would rest hidden. Wait for the middle of the next one.
  const gint64 late = now - due;
  if (late > b.cycle_us / 8) {
    arm(b.cycle_us - late % b.cycle_us);
    return G_SOURCE_REMOVE;
  }
  g_rest.resting = true;
  g_object_set(g_rest.settings, "gtk-cursor-blink", FALSE, nullptr);
  return G_SOURCE_REMOVE;
}

void wake(bool caret_start) {
  g_rest.last_input = g_get_monotonic_time();
  if (caret_start) g_rest.last_start = g_rest.last_input;
  if (g_rest.resting) {
    g_rest.resting = false;
    // Back to the desktop's own value (and to its later changes).
    gtk_settings_reset_property(g_rest.settings, "gtk-cursor-blink");
  }
  const Blink b = blink_settings();
  if (b.timeout_s > 0) arm(rest_time(b) - g_rest.last_input);
}

void on_event(GdkEvent* event, gpointer) {
  switch (event->type) {
    case GDK_KEY_PRESS:
      wake(!event->key.is_modifier);
      break;
    case GDK_BUTTON_PRESS:
      wake(true);
      break;
    case GDK_SCROLL:
    case GDK_TOUCH_BEGIN:
      wake(false);
      break;
    case GDK_FOCUS_CHANGE:
      if (event->focus_change.in) wake(true);
      break;
    default:
      break;
  }
  gtk_main_do_event(event);
}

void on_field_focus(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { wake(true); }

}  // namespace

void start_caret_rest() {
  g_rest.settings = gtk_settings_get_default();
  if (!g_rest.settings) return;
  gdk_event_handler_set(on_event, nullptr, nullptr);
  wake(true);
}

void watch_caret(WebKitUserContentManager* content) {
  webkit_user_content_manager_register_script_message_handler(content, "quillora_caret");
  g_signal_connect(content, "script-message-received::quillora_caret", G_CALLBACK(on_field_focus), nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(std::string(kFocusScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace shell::gtk
