/*
 * Runs the GTK application that hosts the pages. At start-up it builds one web context that serves
 * the quillora scheme from the embedded files, then creates the configured windows, later views
 * related to the first so they share its web process, each with a content manager that carries the
 * bridge script and the handlers. Page calls go to the command hook, and their replies come back
 * through a queue that always runs on the main thread; events go out as scripts evaluated in the
 * target windows. run sets the page base and display backends before GTK starts and returns the
 * exit code.
 */
#include "shell/gtk/shell.hpp"

#include <gio/gio.h>

#include <deque>
#include <exception>
#include <mutex>

#include "platform/opener.hpp"
#include "shell/assets.hpp"
#include "shell/events.hpp"
#include "shell/gtk/bridge_protocol.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "platform/session.hpp"
#include "shell/gtk/internal.hpp"
#include "support/log.hpp"

namespace shell::gtk {
namespace {

// The one shell state; other files reach it through the_shell().
Shell g_shell;

// ---- work for the main thread, strictly in order ----

std::mutex g_queue_lock;
// Guarded by g_queue_lock, like g_scheduled.
std::deque<std::function<void()>> g_queue;
// True while a drain_queue idle source is installed, so at most one exists at a time.
bool g_scheduled = false;

// Swaps the whole queue out under the lock and runs it unlocked, so queued work may post more
// work. Work runs in posting order, and a std::exception from one item is logged without stopping
// the rest of the batch.
gboolean drain_queue(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(g_queue_lock);
    batch.swap(g_queue);
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      support::log("shell", std::string("work on the main thread failed: ") + e.what());
    }
  }
  // Checked under the same lock that post_main takes: work that arrived during the batch keeps
  // this source alive, and clearing the flag here means the next post_main schedules a new source
  // instead of being stranded.
  std::lock_guard lk(g_queue_lock);
  if (!g_queue.empty()) return G_SOURCE_CONTINUE;
  g_scheduled = false;
  return G_SOURCE_REMOVE;
}

// ---- the quillora:// scheme ----

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  // Stays empty, and the answer is a 404, when the URI cannot be parsed.
  std::string path;
  bool ours = false;
  // The path stays as sent (no percent-decoding): files are served by exact key.
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
    const char* host = g_uri_get_host(uri);
    ours = host && std::string_view(host) == "localhost" && g_uri_get_port(uri) == -1 && !g_uri_get_userinfo(uri);
    // The query is not part of the path, so "/assets/app.js?v=1" is looked up as "/assets/app.js".
    path = g_uri_get_path(uri);
    g_uri_unref(uri);
  }
  const assets::Response r =
      ours ? assets::serve(assets::embedded(), path) : assets::Response{404, "text/plain", "Not found"};
  // The bytes are copied, so the response does not depend on r, which ends with this function.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  // Pages read the type from the headers (fetch), so it goes there too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the page bridge ----

// Holds a pending reply until the command answers. Answers once; if the
// command drops its responder without answering, the page still hears back.
class PendingReply {
 public:
  // Takes its own references to the reply and to the JS context; the destructor gives them back on
  // the main thread.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // A command that dropped every copy of its responder still settles the page's promise with
    // this error.
    if (!answered_) finish(std::unexpected(std::string("The command ended without an answer")));
    auto* reply = reply_;
    auto* context = context_;
    // The last owner may drop this object on a worker thread, so the unrefs go through the
    // main-thread queue. That queue keeps order, so they run after any answer task that finish
    // queued earlier.
    post_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  // Any thread; the reply itself goes out on the main thread.
  void finish(CommandReply answer) {
    // The first answer wins; later answers and the destructor's fallback are dropped.
    if (answered_.exchange(true)) return;
    std::string text;
    bool ok = answer.has_value();
    if (ok) {
      // The success text is JSON that the page's invoke parses; invalid UTF-8 is replaced rather
      // than thrown.
      text = answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } else {
      text = std::move(answer.error());
    }
    // The posted task takes references of its own and releases them itself, so it does not depend
    // on how long this object lives.
    webkit_script_message_reply_ref(reply_);
    g_object_ref(context_);
    auto* reply = reply_;
    auto* context = context_;
    post_main([reply, context, ok, text = std::move(text)] {
      if (ok) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// Settles the page's promise at once when the page is not ours, the message is not a string, or
// the JSON is not a call. Otherwise the reply passes to a PendingReply. Every path returns TRUE.
gboolean on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
  // Judged by the view's current address, so a page that has navigated off our base is refused.
  if (!uri || !is_own_page(uri, g_shell.own_base)) {
    webkit_script_message_reply_return_error_message(reply, std::string(kRefusedText).c_str());
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "The call could not be read: expected JSON text");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto call = parse_page_call(text ? text : "");
  g_free(text);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().message.c_str());
    return TRUE;
  }
  // Shared so the command's responder can be copied to any thread; the reply is answered exactly
  // once, whichever copy finishes or is dropped last.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!g_shell.hooks.command) {
    // With no command hook, a call to "save" is rejected with "Command save not found".
    pending->finish(std::unexpected("Command " + call->cmd + " not found"));
    return TRUE;
  }
  // The window's label tells the command which window made the call.
  g_shell.hooks.command(std::move(call->cmd), std::move(call->args), w->config.label,
                        [pending](CommandReply answer) { pending->finish(std::move(answer)); });
  return TRUE;
}

void toggle_maximize(Window& w) {
  // A window that is not resizable ignores the double click.
  if (!w.config.resizable) return;
  if (gtk_window_is_maximized(w.window)) {
    gtk_window_unmaximize(w.window);
  } else {
    gtk_window_maximize(w.window);
  }
}

void start_drag(Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gdk) return;
  // Only while the left button is still down: a drag started after the
  // release would make the window follow the pointer until the next click.
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gdk, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return;
  // A recorded left press gives the drag the press's own position and timestamp; without one the
  // pointer's present position and GDK_CURRENT_TIME are used.
  if (w.last_press && w.last_press->button == 1) {
    gtk_window_begin_move_drag(w.window, 1, static_cast<gint>(w.last_press->x_root),
                               static_cast<gint>(w.last_press->y_root), w.last_press->time);
    return;
  }
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
}

// The same own-page check as for calls. This channel has no reply, so anything unreadable is
// dropped silently.
void on_window_request(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
  if (!uri || !is_own_page(uri, g_shell.own_base)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto request = parse_window_request(text ? text : "");
  g_free(text);
  if (!request) return;
  if (*request == WindowRequest::ToggleMaximize) {
    toggle_maximize(*w);
  } else {
    start_drag(*w);
  }
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only single presses are recorded; double-press events leave the earlier record. Returning
  // FALSE lets the view handle the press as usual.
  if (event->type == GDK_BUTTON_PRESS) w->last_press = Press{event->button, event->x_root, event->y_root, event->time};
  return FALSE;
}

// Navigation stays on our pages. Links to the web, mail or phone that the
// user follows go to the system's opener; everything else goes nowhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as responses, are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  // Only in-place navigation to our own pages goes ahead; a request for a new window is always
  // ignored here, even for our own pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri, g_shell.own_base)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const bool followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                        webkit_navigation_action_is_user_gesture(action);
  if (followed && may_open_externally(uri)) {
    if (auto opened = platform::open_uri(uri); !opened) {
      support::log("shell", "could not open a link: " + opened.error().chain());
    }
  }
  return TRUE;
}

// g_transparent_settings serve windows configured as transparent. g_recovery_scheduled keeps it to
// one pending recovery pass.
WebKitSettings* g_transparent_settings = nullptr;
bool g_recovery_scheduled = false;
gboolean recover_pages(gpointer);

// A page whose web process died is loaded again, but not in a tight loop.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const auto now = std::chrono::steady_clock::now();
  // Keeps only the reloads of the last minute. After ends at 0 s, 10 s and 20 s, each reloaded, an
  // end at 30 s finds three stamps and leaves the page unloaded.
  std::erase_if(w->reloads, [&](auto t) { return now - t > std::chrono::minutes(1); });
  const std::string what = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended";
  if (w->reloads.size() >= 3) {
    support::log("shell", "the page of " + w->config.label + " " + what + " again; not loading it any more");
    return;
  }
  w->reloads.push_back(now);
  support::log("shell", "the page of " + w->config.label + " " + what + "; loading it again");
  w->terminated = true;
  // Windows share one web process, so one ending can reach several windows; one low-priority idle
  // pass handles them all.
  if (!g_recovery_scheduled) {
    g_recovery_scheduled = true;
    g_idle_add_full(G_PRIORITY_LOW, recover_pages, nullptr, nullptr);
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // TRUE keeps the window; without a hook, or when the hook returns false, GTK goes on to destroy
  // it.
  if (g_shell.hooks.close_requested && g_shell.hooks.close_requested(w->config.label)) return TRUE;
  return FALSE;
}

// The Window stays in g_shell.windows, so the pointers given to signal handlers stay valid;
// marking it dead makes find_window, the event sink and recovery skip it.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->alive = false;
  w->view = nullptr;
  if (g_shell.overlay.window == w) g_shell.overlay.window = nullptr;
}

std::string page_uri(const support::WindowConfig& cfg) {
  std::string page = cfg.page;
  while (!page.empty() && page.front() == '/') page.erase(0, 1);
  return g_shell.own_base + page;
}

// Puts a web view for `w` into its window and loads its page. A related view
// shares the first view's web process (and its context).
void attach_view(Window& w, WebKitWebView* related) {
  WebKitSettings* settings = w.config.transparent ? g_transparent_settings : g_shell.settings;
  // Only the first view names the context; a related view takes the related one's context, with
  // the quillora scheme handler registered on it.
  GObject* view_object =
      related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                      "user-content-manager", w.content, nullptr))
              : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_shell.context, "settings", settings,
                                      "user-content-manager", w.content, nullptr));
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_object);
  w.view = view;
  if (w.config.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // &w points into a heap-held Window, so it stays valid as the vector grows.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, page_uri(w.config).c_str());
}

// After the shared web process ended: the first page is loaded again and the
// others get new views related to it, so all share one process again (a
// plain reload would give each a process of its own).
gboolean recover_pages(gpointer) {
  // Cleared first, so a process that ends during this pass schedules another one.
  g_recovery_scheduled = false;
  Window* first = nullptr;
  for (auto& w : g_shell.windows) {
    // The first live window with a view, in configuration order, becomes the one the others are
    // related to.
    if (w->alive && w->view) {
      first = w.get();
      break;
    }
  }
  if (!first) return G_SOURCE_REMOVE;
  if (first->terminated) {
    first->terminated = false;
    webkit_web_view_reload(first->view);
  }
  for (auto& w : g_shell.windows) {
    // Windows whose page kept running are left as they are.
    if (w.get() == first || !w->alive || !w->terminated) continue;
    w->terminated = false;
    // The old view leaves the window, and a new related view loads the page afresh.
    gtk_container_remove(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    attach_view(*w, first->view);
  }
  return G_SOURCE_REMOVE;
}

void create_window(const support::WindowConfig& cfg, WebKitWebView* related) {
  auto w = std::make_unique<Window>();
  w->config = cfg;
  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = win;
  gtk_application_add_window(g_shell.app, win);
  gtk_window_set_title(win, cfg.title.c_str());
  // A width or height of 0 or less falls back to 800 x 600.
  gtk_window_set_default_size(win, cfg.width > 0 ? cfg.width : 800, cfg.height > 0 ? cfg.height : 600);
  if (cfg.min_width > 0 || cfg.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Centering wins over x and y; a negative x or y leaves placement to the window manager.
  if (cfg.centered) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  } else if (cfg.x >= 0 && cfg.y >= 0) {
    gtk_window_move(win, cfg.x, cfg.y);
  }
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_focus_on_map(win, cfg.focus);
  gtk_window_set_accept_focus(win, cfg.focusable);
  gtk_window_set_keep_above(win, cfg.always_on_top);
  if (cfg.all_workspaces) gtk_window_stick(win);
  gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar);
  // skip_taskbar hides the window from the pager as well.
  gtk_window_set_skip_pager_hint(win, cfg.skip_taskbar);
  if (cfg.transparent) {
    // Used only when the screen offers an RGBA visual; the window is made app-paintable either
    // way.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win)))) {
      gtk_widget_set_visual(GTK_WIDGET(win), rgba);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
  }

  // Each window has its own content manager, so a call always names its window.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  w->content = content;
  // "quillora" answers each message (a promise on the page); "quillora_window" is one-way.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillora", nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "quillora_window");
  g_signal_connect(content, "script-message-with-reply-received::quillora", G_CALLBACK(on_page_call), w.get());
  g_signal_connect(content, "script-message-received::quillora_window", G_CALLBACK(on_window_request), w.get());
  const std::string allow = g_shell.own_base + "*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  watch_caret(content);

  // The view is created with this content manager and loads its page at once, so the scripts and
  // handlers must be registered before this point.
  attach_view(*w, related);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());

  g_shell.windows.push_back(std::move(w));
}

// No developer tools, no swipe navigation, and no windows opened by script on their own.
WebKitSettings* page_settings(WebKitHardwareAccelerationPolicy acceleration) {
  return webkit_settings_new_with_settings("hardware-acceleration-policy", acceleration, "enable-developer-extras",
                                           FALSE, "enable-back-forward-navigation-gestures", FALSE,
                                           "javascript-can-open-windows-automatically", FALSE, nullptr);
}

void build_context() {
  WebKitWebContext* context = webkit_web_context_new();
  g_shell.context = context;
  // Our pages are a handful of local files: no large memory caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The handler belongs to this context, so every view made from it, or related to a view made
  // from it, is served from the embedded files.
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), answer_scheme_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The scheme counts as a secure origin, and requests to it may use CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  g_shell.settings = page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Settings of their own: the overlay changes its acceleration with the
  // compositor (see window_backend.cpp).
  g_transparent_settings = page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void install_sinks() {
  // Inline on the main thread, queued otherwise, so work posted from other threads keeps the
  // queue's order.
  set_main_thread_runner([](std::function<void()> fn) {
    if (on_main()) {
      fn();
    } else {
      post_main(std::move(fn));
    }
  });
  set_event_sink([](std::string_view target, std::string_view name, const nlohmann::ordered_json& payload) {
    // Built once on the calling thread and shared by pointer among the copies of the task.
    auto script = std::make_shared<std::string>(dispatch_script(name, payload));
    std::string label(target);
    // Only a "hud" object carries a state: {"state":"recording"} gives "recording", and every
    // other event gives "".
    std::string hud_state = name == "hud" && payload.is_object() ? payload.value("state", std::string()) : "";
    shell::on_main_thread([script, label, hud_state = std::move(hud_state), event = std::string(name)] {
      for (auto& w : g_shell.windows) {
        if (!w->alive || !w->view) continue;
        // kAllWindows reaches every live window; any other target must equal a label exactly.
        if (label != kAllWindows && w->config.label != label) continue;
        webkit_web_view_evaluate_javascript(w->view, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
      // After the page's script: what the overlay asks of the page then sees the event's result.
      if (label == "overlay" || label == kAllWindows) overlay_event(event, hud_state);
    });
  });
  // Installed after the windows exist, once the sinks are in place.
  set_window_backend(make_window_backend());
}

// The order matters: caret handling and the context come before any window, the first view becomes
// the anchor for the rest, the sinks are installed only once the windows exist, and the overlay
// goes through setup_overlay instead of being shown here.
void on_startup(GApplication*, gpointer) {
  set_default_icon();
  start_caret_rest();
  build_context();
  WebKitWebView* first = nullptr;
  for (const auto& cfg : g_shell.config->windows) {
    create_window(cfg, first);
    // Set once, from the first window created.
    if (!first) first = g_shell.windows.back()->view;
  }
  install_sinks();
  for (auto& w : g_shell.windows) {
    if (w->config.label == "overlay") {
      setup_overlay(*w);
    } else if (w->config.visible) {
      gtk_widget_show(GTK_WIDGET(w->window));
    }
  }
  // Hidden windows must not end the application.
  g_application_hold(G_APPLICATION(g_shell.app));
}

// The first activation in this process runs the setup hook; later ones, such as a second start
// handing over its activation, run the reopen hook.
void on_activate(GApplication*, gpointer) {
  if (g_shell.set_up) {
    if (g_shell.hooks.reopen) g_shell.hooks.reopen();
    return;
  }
  g_shell.set_up = true;
  if (g_shell.hooks.setup) {
    if (auto r = g_shell.hooks.setup(); !r) support::internal_error(r.error().chain());
  }
}

}  // namespace

Shell& the_shell() { return g_shell; }

// Compares with the thread that called run.
bool on_main() { return std::this_thread::get_id() == g_shell.main_thread; }

void post_main(std::function<void()> fn) {
  std::lock_guard lk(g_queue_lock);
  g_queue.push_back(std::move(fn));
  if (!g_scheduled) {
    g_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
  }
}

// A destroyed window's label finds nothing; with duplicate labels, the first live one in
// configuration order is returned.
Window* find_window(std::string_view label) {
  for (auto& w : g_shell.windows) {
    if (w->alive && w->config.label == label) return w.get();
  }
  return nullptr;
}

// The base, the session check and the allowed backends must all come before gtk_init_check, and
// the program class after it.
support::Result<int> run(const support::AppConfig& config, Hooks hooks) {
  g_shell.config = &config;
  g_shell.hooks = std::move(hooks);
  g_shell.main_thread = std::this_thread::get_id();
  g_shell.own_base = config.dev_build ? config.dev_url : std::string(kOwnBase);
  if (g_shell.own_base.empty() || g_shell.own_base.back() != '/') g_shell.own_base += '/';

  if (const platform::SessionInfo& session = platform::session(); session.wayland_unreachable) {
    return support::fail("the Wayland compositor named by WAYLAND_DISPLAY (" + session.wayland_display +
                         ") cannot be reached");
  }
  if (native_wayland_windows()) {
    // A native toplevel's app_id is the program name: the application's
    // identifier, as its desktop entry is named.
    g_set_prgname(config.identifier.c_str());
    gdk_set_allowed_backends("wayland,x11");
  } else {
    gdk_set_allowed_backends("x11");
  }
  // GTK gets no command-line options.
  int argc = 0;
  if (!gtk_init_check(&argc, nullptr)) return support::fail("cannot open the display");
  // The windows' WM_CLASS class is the application id, which the desktop
  // entry's StartupWMClass names too, so docks group the windows with their
  // launcher. Set after GTK's start, which derives its own from the program
  // name; the program name stays (WebKit keeps its data in a folder named
  // after it).
  gdk_set_program_class(config.identifier.c_str());

  // The application id makes a second start hand its activation to the
  // first over the session bus instead of running twice.
  g_shell.app = gtk_application_new(config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(g_shell.app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(g_shell.app, "activate", G_CALLBACK(on_activate), nullptr);
  // The application sees only a program name, no arguments.
  char prog[] = "quillora";
  char* argv[] = {prog, nullptr};
  const int status = g_application_run(G_APPLICATION(g_shell.app), 1, argv);
  // set_up becomes true only when activation ran in this process. A start that hands its
  // activation to a running instance skips the exiting hook and returns 0 unless the run itself
  // failed.
  const bool primary = g_shell.set_up;
  if (primary && g_shell.hooks.exiting) g_shell.hooks.exiting();
  // A run that returns 0 in the primary instance, after request_exit(3), gives 3.
  return status != 0 ? status : (primary ? g_shell.exit_code.load() : 0);
}

void request_exit(int code) {
  // The code is stored at once; the quit is queued, so work posted earlier still runs first.
  g_shell.exit_code = code;
  post_main([] {
    if (g_shell.app) g_application_quit(G_APPLICATION(g_shell.app));
  });
}

}  // namespace shell::gtk
