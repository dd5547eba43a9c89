// The text caret stops blinking after the desktop's blink timeout without
// input, as GTK's own entries do. WebKit blinks its caret for as long as a
// field has the focus and only reads gtk-cursor-blink, not the timeout: a
// focused window left alone repainted twice a second for ever (in software,
// several percent of a core). So after the timeout the application sets
// gtk-cursor-blink off (WebKit then shows a steady caret) and hands the
// setting back to the desktop at the next key press, click, scroll or focus.
#include <algorithm>
#include <string_view>

#include "shell/gtk/internal.hpp"

namespace shell::gtk {
namespace {

struct CaretRest {
  GtkSettings* settings = nullptr;
  gint64 last_input = 0;  // monotonic, microseconds
  guint timer = 0;
  guint refocus = 0;
  bool resting = false;
};

CaretRest g_rest;

// WebKit reads the setting at the caret's next toggle and, when that finds
// the caret in its hidden half, keeps it hidden. Focusing the field again
// starts the caret anew, shown and now steady. The field keeps its text and
// its place in the text.
constexpr std::string_view kRefocusScript = R"((() => {
  const e = document.activeElement;
  if (!e || !document.hasFocus() || !(e.matches('input, textarea') || e.isContentEditable)) return;
  let range = null;
  try {
    if (e.selectionStart !== null && e.selectionStart !== undefined)
      range = [e.selectionStart, e.selectionEnd, e.selectionDirection];
  } catch (_) {}
  e.blur();
  e.focus({ preventScroll: true });
  if (range) try { e.setSelectionRange(...range); } catch (_) {}
})())";

gboolean on_refocus(gpointer) {
  g_rest.refocus = 0;
  if (!g_rest.resting) return G_SOURCE_REMOVE;
  for (auto& w : the_shell().windows) {
    if (!w->alive || !w->view || !gtk_window_is_active(w->window)) continue;
    webkit_web_view_evaluate_javascript(w->view, kRefocusScript.data(), static_cast<gssize>(kRefocusScript.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

// The desktop's timeout in seconds; 0 when the caret does not blink at all.
int blink_timeout_seconds() {
  gboolean blink = TRUE;
  int timeout = 10;
  g_object_get(g_rest.settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout", &timeout, nullptr);
  return blink ? std::max(timeout, 0) : 0;
}

gboolean on_timeout(gpointer);

void arm(gint64 delay_us) {
  if (g_rest.timer) return;
  const guint ms = static_cast<guint>(std::clamp<gint64>((delay_us + 999) / 1000, 1, G_MAXINT));
  g_rest.timer = g_timeout_add_full(G_PRIORITY_LOW, ms, on_timeout, nullptr, nullptr);
}

// Fires at most once a timeout: input between firings only moves the
// stamp, and the timer sets itself again for what is left.
gboolean on_timeout(gpointer) {
  g_rest.timer = 0;
  const int timeout = blink_timeout_seconds();
  if (timeout <= 0) return G_SOURCE_REMOVE;  // the caret does not blink
  const gint64 due = g_rest.last_input + static_cast<gint64>(timeout) * G_USEC_PER_SEC;
  const gint64 now = g_get_monotonic_time();
  if (now < due) {
    arm(due - now);
    return G_SOURCE_REMOVE;
  }
  g_rest.resting = true;
  g_object_set(g_rest.settings, "gtk-cursor-blink", FALSE, nullptr);
  // After the web process has the new setting.
  if (!g_rest.refocus) g_rest.refocus = g_timeout_add_full(G_PRIORITY_LOW, 200, on_refocus, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void wake() {
  g_rest.last_input = g_get_monotonic_time();
  if (g_rest.resting) {
    g_rest.resting = false;
    // Back to the desktop's own value (and to its later changes).
    gtk_settings_reset_property(g_rest.settings, "gtk-cursor-blink");
  }
  if (const int timeout = blink_timeout_seconds(); timeout > 0) arm(static_cast<gint64>(timeout) * G_USEC_PER_SEC);
}

void on_event(GdkEvent* event, gpointer) {
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_BUTTON_PRESS:
    case GDK_SCROLL:
    case GDK_TOUCH_BEGIN:
      wake();
      break;
    case GDK_FOCUS_CHANGE:
      if (event->focus_change.in) wake();
      break;
    default:
      break;
  }
  gtk_main_do_event(event);
}

}  // namespace

void start_caret_rest() {
  g_rest.settings = gtk_settings_get_default();
  if (!g_rest.settings) return;
  gdk_event_handler_set(on_event, nullptr, nullptr);
  wake();
}

}  // namespace shell::gtk
