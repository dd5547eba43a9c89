// The tray icon: a StatusNotifier item through AppIndicator. With no tray
// host the item is just not shown and the application runs on; the main
// window then offers the menu's actions itself.
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "shell/assets.hpp"
#include "shell/events.hpp"
#include "shell/gtk/internal.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace shell::gtk {
namespace {

struct MenuState {
  std::function<void(std::string_view)> on_menu;
  std::vector<std::string> ids;  // alive for the run, pointed to by the items
};

AppIndicator* g_tray = nullptr;
MenuState* g_menu = nullptr;

// Who can show the icon: a StatusNotifier watcher on the session bus, or an
// X11 system tray (the indicator falls back to an XEmbed icon there).
bool g_watcher = false;
bool g_xembed = false;
bool g_shown = false;

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const std::string name =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
  return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, name.c_str())) != None;
}

void update_shown() {
  const bool shown = g_watcher || g_xembed;
  if (shown == g_shown) return;
  g_shown = shown;
  shell::emit("main", "tray-shown", shown);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  g_watcher = true;
  update_shown();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  g_watcher = false;
  // A tray that went away may leave an X11 one behind, or the other way round.
  g_xembed = xembed_tray_present();
  update_shown();
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto* id = static_cast<const std::string*>(data);
  if (g_menu && g_menu->on_menu) g_menu->on_menu(*id);
}

// The default window icon, if the build has one.
std::optional<std::string> icon_png() {
  const auto icon = assets::embedded().window_icon;
  if (icon.empty()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(icon.data()), icon.size());
}

// The indicator names its icon by file: the icon goes to the user's runtime
// folder, which is private to the user and gone at logout.
std::optional<std::filesystem::path> write_icon(const std::string& png) {
  const std::filesystem::path dir =
      std::filesystem::path(g_get_user_runtime_dir()) / (the_shell().config->identifier + "-tray");
  const auto file = dir / "quillora-tray.png";
  if (auto w = support::write_file_atomic(file, png); !w) {
    support::log("shell", "no tray icon: " + w.error().chain());
    return std::nullopt;
  }
  return dir;
}

}  // namespace

void set_default_icon() {
  auto png = icon_png();
  if (!png) return;
  GInputStream* in = g_memory_input_stream_new_from_data(png->data(), static_cast<gssize>(png->size()), nullptr);
  if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) {
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  g_object_unref(in);
}

support::Result<void> build_tray(std::string_view tooltip, const std::vector<TrayEntry>& entries,
                                 std::function<void(std::string_view id)> on_menu) {
  if (!on_main()) return support::fail("the tray can only be built on the main thread");
  if (g_tray) return support::fail("the tray is already built");

  auto state = std::make_unique<MenuState>(MenuState{std::move(on_menu), {}});
  state->ids.reserve(entries.size());
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return support::fail("the tray menu could not be created");
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    if (e.id.empty()) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(e.text.c_str());
      state->ids.push_back(e.id);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), &state->ids.back());
    }
    if (!item) return support::fail("a tray menu entry could not be created");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  std::optional<std::filesystem::path> icon_dir;
  if (auto png = icon_png()) icon_dir = write_icon(*png);
  const std::string id = the_shell().config->identifier;
  AppIndicator* tray =
      icon_dir ? app_indicator_new_with_path(id.c_str(), "quillora-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir->c_str())
               : app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray) return support::fail("the tray icon could not be created");
  app_indicator_set_title(tray, std::string(tooltip).c_str());
  app_indicator_set_menu(tray, GTK_MENU(menu));
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  g_tray = tray;
  g_menu = state.release();

  // Learnt from the bus when it changes, never polled.
  g_xembed = xembed_tray_present();
  g_shown = g_xembed;
  g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                   on_watcher_appeared, on_watcher_vanished, nullptr, nullptr);
  return {};
}

bool tray_shown() { return g_shown; }

}  // namespace shell::gtk
