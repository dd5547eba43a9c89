// A native application for the Wayland window tests: one large window with
// a focused text field that reports, one line each, the focus it gains and
// loses, the keys and text it receives and every button press on it.
//
//   wayland_target [--app-id ID]
//
// "ready" once the window has the focus; then "focus-out" / "focus-in",
// "key:<keysym name>", "entry:<text>", "click:<x>,<y>" (window coordinates).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool announced = false;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  say(announced ? "focus-in" : "ready");
  announced = true;
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer) {
  say("focus-out");
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const char* name = gdk_keyval_name(event->keyval);
  say(std::string("key:") + (name ? name : "?"));
  return FALSE;
}

gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer) {
  int x = 0, y = 0;
  // In the window's coordinates, whichever child took the press.
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), static_cast<int>(event->x),
                                   static_cast<int>(event->y), &x, &y);
  say("click:" + std::to_string(x) + "," + std::to_string(y));
  return FALSE;
}

void on_changed(GtkEditable* e, gpointer) { say(std::string("entry:") + gtk_entry_get_text(GTK_ENTRY(e))); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--app-id")) g_set_prgname(argv[i + 1]);
  }
  gtk_init(&argc, &argv);
  // Screenshots compare whole screens: no blinking caret.
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "wayland target");
  // The whole screen, so it lies under the overlay wherever that is.
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_maximize(GTK_WINDOW(window));
  GtkWidget* box = gtk_event_box_new();
  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_valign(entry, GTK_ALIGN_END);
  gtk_container_add(GTK_CONTAINER(box), entry);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(box, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(entry, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
