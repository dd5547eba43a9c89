/*
 * Checks and builds the text that crosses between a page and the shell. Incoming call text is
 * parsed strictly into a command name and arguments, URIs are sorted into own pages and addresses
 * for the system opener, and an event is turned into a script that calls the page's dispatch
 * function.
 */
#include "shell/gtk/bridge_protocol.hpp"

#include <algorithm>
#include <array>

#include "support/json.hpp"

namespace shell::gtk {

support::Result<PageCall> parse_page_call(std::string_view text) {
  auto parsed = support::parse_strict(text);
  if (!parsed) return support::fail("The call could not be read: " + parsed.error().message);
  const auto& j = *parsed;
  if (!j.is_object()) return support::fail("The call could not be read: expected an object");
  auto cmd = j.find("cmd");
  // "cmd" must be a JSON string: {"cmd": 5} fails here. An "args" of any type other than null,
  // such as an array, is passed on as it is.
  if (cmd == j.end() || !cmd->is_string()) return support::fail("The call could not be read: no command name");
  PageCall call;
  call.cmd = cmd->get<std::string>();
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) call.args = *args;
  return call;
}

bool is_own_page(std::string_view uri, std::string_view base) {
  // An empty base, or one without a trailing "/", refuses every URI.
  return !base.empty() && base.back() == '/' && uri.starts_with(base);
}

bool may_open_externally(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> kSchemes = {"http:", "https:", "mailto:", "tel:"};
  return std::ranges::any_of(kSchemes, [&](std::string_view s) {
    return uri.size() > s.size() &&
           std::ranges::equal(uri.substr(0, s.size()), s, [](char a, char b) { return (a | 0x20) == b; });
  });
}

std::string dispatch_script(std::string_view name, const nlohmann::ordered_json& payload) {
  // ASCII-only JSON is also valid script text, whatever the payload holds.
  const auto as_script = [](const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  };
  // For name "hud" and payload {"state":"idle"} this gives window.__QUILLORA__ &&
  // window.__QUILLORA__.dispatch("hud", {"state":"idle"}); which does nothing on a page without
  // the bridge.
  return "window.__QUILLORA__ && window.__QUILLORA__.dispatch(" + as_script(nlohmann::ordered_json(std::string(name))) +
         ", " + as_script(payload) + ");";
}

support::Result<WindowRequest> parse_window_request(std::string_view text) {
  // Only these two exact texts are accepted; anything else, case variants included, fails.
  if (text == "drag") return WindowRequest::StartDrag;
  if (text == "toggle_maximize") return WindowRequest::ToggleMaximize;
  return support::fail("unknown window request");
}

}  // namespace shell::gtk
