/*
 * Drives a page through WebKit's remote inspector. inspector_targets scrapes the listing page for
 * each page's WebSocket path. PageInspector::connect opens that socket with libsoup, learns the
 * target id and waits for the document to load. Each command is wrapped in
 * Target.sendMessageToTarget, and its reply comes back inside Target.dispatchMessageFromTarget,
 * where on_message files it by id for send_to_target to collect. All libsoup work runs on the
 * Impl's own GLib context, which advances only while this code iterates it. evaluate builds on
 * this to await a promise, and call builds on evaluate to reach the page's bridge functions.
 */
#include "support/inspector.hpp"

#include <libsoup/soup.h>

#include <httplib.h>

#include <map>
#include <regex>
#include <thread>

#include "support/time_scale.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

std::string unescape_html(std::string s) {
  const std::pair<const char*, const char*> kEntities[] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"},
                                                          {"&quot;", "\""}, {"&#39;", "'"}};
  for (const auto& [from, to] : kEntities) {
    // p skips past the replacement, so the replacement text is not rescanned for the same entity:
    // "a&amp;amp;" becomes "a&amp;" in this pass.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += std::strlen(to)) {
      s.replace(p, std::strlen(from), to);
    }
  }
  return s;
}

}  // namespace

std::vector<InspectorTarget> inspector_targets(int port) {
  std::vector<InspectorTarget> out;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  auto res = client.Get("/");
  // A transport failure or a non-200 answer gives an empty list rather than an error; connect
  // simply polls again.
  if (!res || res->status != 200) return out;
  // One table row per page: name, URL, then the socket path in the button.
  static const std::regex row(
      R"re(<div class="targetname">([^<]*)</div><div class="targeturl">([^<]*)</div>.*?(/socket/\d+/\d+/WebPage))re");
  const std::string& body = res->body;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it) {
    // The captures go in as URL, name, socket path. The lazy .*? takes the first socket path after
    // the URL, and because '.' does not match a line break, a row split across lines is not
    // listed.
    out.push_back({unescape_html((*it)[2]), unescape_html((*it)[1]), (*it)[3]});
  }
  return out;
}

struct PageInspector::Impl {
  // Because this context is private, libsoup callbacks run only inside pump_until or the
  // destructor's drain, on the calling thread.
  GMainContext* context = g_main_context_new();
  SoupSession* session = nullptr;
  SoupWebsocketConnection* connection = nullptr;
  std::string connect_error;
  bool connect_done = false;
  std::string target_id;
  int next_id = 1;
  std::map<int, nlohmann::json> replies;
  bool closed = false;

  ~Impl() {
    g_main_context_push_thread_default(context);
    if (connection) {
      if (soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      }
      g_object_unref(connection);
    }
    if (session) g_object_unref(session);
    // Drains the work that closing and the unrefs left pending on this context before the context
    // is freed.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  bool pump_until(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      // Returns done() rather than false so that a result arriving on the last iteration still
      // counts; a closed socket ends the wait early.
      if (closed || std::chrono::steady_clock::now() >= until) return done();
      if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(message, &size));
    auto j = nlohmann::json::parse(std::string(text, size), nullptr, false);
    if (j.is_discarded()) return;
    const std::string method = j.value("method", "");
    if (method == "Target.targetCreated") {
      self->target_id = j["params"]["targetInfo"].value("targetId", "");
    } else if (method == "Target.dispatchMessageFromTarget") {
      auto inner = nlohmann::json::parse(j["params"].value("message", ""), nullptr, false);
      // Only messages with an id are replies, and events from the page are dropped. The outer
      // reply to Target.sendMessageToTarget carries the same id but no method, so it is ignored
      // here and never clashes with the inner reply.
      if (!inner.is_discarded() && inner.contains("id")) self->replies[inner["id"].get<int>()] = inner;
    }
  }

  static void on_closed(SoupWebsocketConnection*, gpointer data) { static_cast<Impl*>(data)->closed = true; }

  static void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* err = nullptr;
    self->connection = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &err);
    if (!self->connection) {
      self->connect_error = err ? err->message : "WebSocket connection failed";
      if (err) g_error_free(err);
    } else {
      // In libsoup a limit of 0 means no limit, so large evaluation results are not refused.
      soup_websocket_connection_set_max_incoming_payload_size(self->connection, 0);
      g_signal_connect(self->connection, "message", G_CALLBACK(on_message), self);
      g_signal_connect(self->connection, "closed", G_CALLBACK(on_closed), self);
    }
    // Set on both outcomes, so connect stops pumping whether or not the socket opened.
    self->connect_done = true;
  }

  std::expected<nlohmann::json, std::string> send_to_target(const std::string& method, const nlohmann::json& params,
                                                            std::chrono::milliseconds timeout) {
    // The inner command and its wrapper share one id, and that id is the key the reply is filed
    // under. next_id advances even when the send then fails.
    const int id = next_id++;
    nlohmann::json inner = {{"id", id}, {"method", method}, {"params", params}};
    nlohmann::json outer = {{"id", id},
                            {"method", "Target.sendMessageToTarget"},
                            {"params", {{"targetId", target_id}, {"message", inner.dump()}}}};
    if (closed || soup_websocket_connection_get_state(connection) != SOUP_WEBSOCKET_STATE_OPEN) {
      return std::unexpected(std::string("the page went away"));
    }
    // The context is pushed around the send and the wait so that the send's work and the reply
    // callbacks attach to this context.
    g_main_context_push_thread_default(context);
    soup_websocket_connection_send_text(connection, outer.dump().c_str());
    const bool got = pump_until(timeout, [&] { return replies.contains(id); });
    g_main_context_pop_thread_default(context);
    if (!got) return std::unexpected(closed ? std::string("the page went away") : std::string("no answer in time"));
    auto reply = std::move(replies[id]);
    replies.erase(id);
    return reply;
  }
};

PageInspector::PageInspector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PageInspector::~PageInspector() = default;

std::expected<std::unique_ptr<PageInspector>, std::string> PageInspector::connect(int port, const std::string& url_part,
                                                                                  std::chrono::milliseconds timeout) {
  // A loaded machine starts the web process late: the bound stretches with
  // the test time scale like every other.
  const auto until = std::chrono::steady_clock::now() + scaled(timeout);
  std::optional<InspectorTarget> target;
  while (!target) {
    for (auto& t : inspector_targets(port)) {
      // The listing is polled every 100 ms. If several listed URLs contain url_part, the last one
      // in the listing is taken.
      if (t.url.find(url_part) != std::string::npos) target = t;
    }
    if (target) break;
    if (std::chrono::steady_clock::now() >= until) return std::unexpected("no page with " + url_part + " is listed");
    std::this_thread::sleep_for(100ms);
  }

  auto impl = std::make_unique<Impl>();
  g_main_context_push_thread_default(impl->context);
  impl->session = soup_session_new();
  const std::string ws = "ws://127.0.0.1:" + std::to_string(port) + target->socket_path;
  SoupMessage* msg = soup_message_new("GET", ws.c_str());
  soup_session_websocket_connect_async(impl->session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
                                       Impl::on_connected, impl.get());
  g_object_unref(msg);
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  };
  // Each stage gets at least one second, even when the overall bound has already passed, so a slow
  // listing still leaves time to open the socket.
  impl->pump_until(std::max(left(), 1000ms), [&] { return impl->connect_done; });
  const bool connected = impl->connection != nullptr;
  // The target id comes from a Target.targetCreated event after the socket opens; without it no
  // command can be addressed.
  if (connected) impl->pump_until(std::max(left(), 1000ms), [&] { return !impl->target_id.empty(); });
  g_main_context_pop_thread_default(impl->context);
  if (!connected) return std::unexpected("inspector connection failed: " + impl->connect_error);
  if (impl->target_id.empty()) return std::unexpected(std::string("the inspector named no target"));

  std::unique_ptr<PageInspector> page(new PageInspector(std::move(impl)));
  // Wait for the document (and so its module scripts) to be complete.
  while (true) {
    auto state = page->evaluate("document.readyState", 5s);
    if (state && *state == "complete") break;
    if (std::chrono::steady_clock::now() >= until) {
      // The last evaluate error is appended only when that evaluate failed; a page stuck in
      // another readyState gives the bare message.
      return std::unexpected("the page did not finish loading" + (state ? std::string() : ": " + state.error()));
    }
    std::this_thread::sleep_for(100ms);
  }
  return page;
}

std::expected<nlohmann::json, std::string> PageInspector::evaluate(const std::string& expression,
                                                                   std::chrono::milliseconds timeout) {
  // WebKit's Runtime.evaluate does not wait for promises: evaluate to a
  // promise object, then await it by id.
  auto reply = impl_->send_to_target(
      "Runtime.evaluate", {{"expression", "Promise.resolve((" + expression + "\n))"}, {"returnByValue", false}},
      timeout);
  if (!reply) return std::unexpected(reply.error());
  if (reply->contains("error")) return std::unexpected((*reply)["error"].dump());
  if ((*reply)["result"].value("wasThrown", false)) {
    const auto& r = (*reply)["result"]["result"];
    return std::unexpected(r.value("description", r.dump()));
  }
  const std::string promise = (*reply)["result"]["result"].value("objectId", "");
  if (promise.empty()) return std::unexpected("no promise to await: " + reply->dump());
  auto awaited = impl_->send_to_target("Runtime.awaitPromise",
                                       {{"promiseObjectId", promise}, {"returnByValue", true}}, timeout);
  if (!awaited) return std::unexpected(awaited.error());
  if (awaited->contains("error")) return std::unexpected((*awaited)["error"].dump());
  const auto& result = (*awaited)["result"];
  if (result.value("wasThrown", false)) {
    return std::unexpected(result["result"].value("description", result["result"].dump()));
  }
  const auto& value = result["result"];
  // An expression that resolves to undefined carries no value field and comes back as JSON null.
  return value.contains("value") ? value["value"] : nlohmann::json(nullptr);
}

// The script imports the preloaded bridge chunk, picks the exported functions whose source
// mentions .invoke( and .listen(, and pastes async_body in as the body of an inner async function
// where invoke and listen are in scope. The result has one of three shapes: {ok: value} with
// undefined as null, {error: message} for a bridge failure or a throw (non-string throws are
// prefixed), or {inspector_error: ...} when evaluate itself fails.
nlohmann::json PageInspector::call(const std::string& async_body, std::chrono::milliseconds timeout) {
  // The page's own bridge module, found through its module-preload link.
  const std::string script = R"js((async () => {
  const link = document.querySelector('link[rel="modulepreload"][href*="/assets/event-"]');
  if (!link) return { error: 'the page preloads no bridge module' };
  // The build renames the chunk's exports; tell them apart by what they call.
  const exported = Object.values(await import(link.href)).filter((f) => typeof f === 'function');
  const invoke = exported.find((f) => String(f).includes('.invoke('));
  const listen = exported.find((f) => String(f).includes('.listen('));
  if (!invoke || !listen) return { error: 'the bridge module exports no invoke and listen' };
  try {
    const value = await (async () => {)js" + async_body + R"js(})();
    return { ok: value === undefined ? null : value };
  } catch (e) {
    return { error: typeof e === 'string' ? e : ('not a plain text: ' + String(e)) };
  }
})())js";
  auto r = evaluate(script, timeout);
  if (!r) return {{"inspector_error", r.error()}};
  return *r;
}

}  // namespace testsupport
