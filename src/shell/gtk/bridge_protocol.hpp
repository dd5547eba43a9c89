#pragma once
// The text-level rules of the page bridge, kept apart from GTK so they can be
// tested alone: what a page's call looks like, which pages are ours, which
// addresses go to the system opener, and the script that delivers an event.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace shell::gtk {

// The origin our pages are served from: every page of the release build
// lives below it.
inline constexpr std::string_view kOwnBase = "quillora://localhost/";
inline constexpr std::string_view kScheme = "quillora";

// One command call as the injected script posts it: {"cmd": name, "args": {...}}.
// A missing or null `args` is the empty object.
struct PageCall {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};

// The error text is what the page's promise rejects with.
support::Result<PageCall> parse_page_call(std::string_view text);

// Whether `uri` is a page served below `base` (an absolute base ending in "/",
// e.g. kOwnBase, or the development server's address). Byte-exact prefix
// match: "quillora://localhost.example/" or "quillora://localhost@x/" are not.
bool is_own_page(std::string_view uri, std::string_view base);

// Addresses a page may hand to the system opener: http, https, mailto, tel.
bool may_open_externally(std::string_view uri);

// The script that runs the page's handlers for one event.
std::string dispatch_script(std::string_view name, const nlohmann::ordered_json& payload);

// Window requests the injected script sends on its second channel.
enum class WindowRequest { StartDrag, ToggleMaximize };
support::Result<WindowRequest> parse_window_request(std::string_view text);

// The text a call from a page that is not ours is refused with.
inline constexpr std::string_view kRefusedText = "Only Quillora's own pages may call its commands";

}  // namespace shell::gtk
