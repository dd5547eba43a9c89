// Another application for the dictation's tests (X11, or native Wayland with
// GDK_BACKEND=wayland): a window with a focused text field that reports what
// it receives, and optionally the owner of the clipboard with a text and a
// PNG image.
//
//   dictation_gtk_peer [--entry [--read-only]] [--copy-text TEXT] [--copy-png FILE] [--small-window] [--app-id ID]
//
// Prints "ready" once the window has the focus (or the clipboard is taken),
// then "entry:<text>" whenever the field changes and "focus-out" whenever
// the window loses the focus. With --small-window a
// second, 30 x 30 window takes the focus after that ("small-ready"). On
// Wayland the clipboard can only be taken with the focus: it is taken then.
// --read-only makes the field one that takes no paste, as a viewer's.
// --app-id names the program (the Wayland app_id, the X11 class's instance).
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string copy_text;
std::string copy_png;
bool want_entry = false;
bool want_small = false;
bool read_only = false;
bool announced = false;
bool wayland = false;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_changed(GtkEditable* e, gpointer) { say(std::string("entry:") + gtk_entry_get_text(GTK_ENTRY(e))); }

void clipboard_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  if (info == 2) {
    gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                           reinterpret_cast<const guchar*>(copy_png.data()), static_cast<gint>(copy_png.size()));
  } else {
    gtk_selection_data_set_text(data, copy_text.c_str(), -1);
  }
}

void clipboard_clear(GtkClipboard*, gpointer) { say("clipboard-lost"); }

void take_clipboard() {
  std::vector<GtkTargetEntry> targets;
  if (!copy_text.empty()) {
    targets.push_back({const_cast<gchar*>("UTF8_STRING"), 0, 1});
    targets.push_back({const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1});
  }
  if (!copy_png.empty()) targets.push_back({const_cast<gchar*>("image/png"), 0, 2});
  if (targets.empty()) return;
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_with_data(cb, targets.data(), static_cast<guint>(targets.size()), clipboard_get, clipboard_clear,
                              nullptr);
}

gboolean on_small_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  say("small-ready");
  return FALSE;
}

void open_small_window() {
  GtkWidget* small = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(small), "small peer");
  gtk_window_set_resizable(GTK_WINDOW(small), FALSE);
  gtk_widget_set_size_request(small, 30, 30);
  g_signal_connect(small, "focus-in-event", G_CALLBACK(on_small_focus_in), nullptr);
  gtk_widget_show_all(small);
  gtk_window_present(GTK_WINDOW(small));
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  if (!announced) {
    announced = true;
    if (wayland) take_clipboard();
    say("ready");
    if (want_small) open_small_window();
  }
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer) {
  if (announced) say("focus-out");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--app-id")) g_set_prgname(argv[i + 1]);
  }
  gtk_init(&argc, &argv);
#ifdef GDK_WINDOWING_WAYLAND
  wayland = GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#endif
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--entry")) {
      want_entry = true;
    } else if (!std::strcmp(argv[i], "--read-only")) {
      read_only = true;
    } else if (!std::strcmp(argv[i], "--small-window")) {
      want_small = true;
    } else if (!std::strcmp(argv[i], "--app-id") && i + 1 < argc) {
      ++i;
    } else if (!std::strcmp(argv[i], "--copy-text") && i + 1 < argc) {
      copy_text = argv[++i];
    } else if (!std::strcmp(argv[i], "--copy-png") && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      copy_png = ss.str();
    }
  }
  if (!wayland) take_clipboard();
  if (!want_entry) {
    say("ready");
    gtk_main();
    return 0;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "dictation peer");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 120);
  GtkWidget* entry = gtk_entry_new();
  if (read_only) gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
