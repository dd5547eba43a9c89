#pragma once
// Steps that drive a real page of the running application as a user does:
// wait until the page shows something, type into its fields, click its
// controls with the pointer (XTest, so a control that is hidden, disabled or
// covered is found out), and take a shot of its window.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/display.hpp"
#include "support/inspector.hpp"

namespace testsupport {

// `text` as a script string literal.
std::string js_text(const std::string& text);

// Installed into the overlay page (PageInspector::call): keeps the `hud`
// states ("state" or "state:message") and the number of `level` events in
// `window.__local`, as a listener of the page's own bridge sees them.
inline constexpr const char* kHudRecorder = R"js(
  const seen = window.__local = { hud: [], levels: 0 };
  await listen('hud', (p) => seen.hud.push(p && p.message ? p.state + ':' + p.message : p && p.state));
  await listen('level', () => { seen.levels++; });
  return true;
)js";

// Evaluates `condition` in the page until it is true.
bool wait_for(PageInspector& page, const std::string& condition,
              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sets each field (by id) to its value and sends the input event typing sends.
std::expected<void, std::string> fill_fields(PageInspector& page,
                                             const std::vector<std::pair<std::string, std::string>>& fields);

// The application's main window (the tray's fallback icon window may share its title).
std::optional<WindowInfo> main_window(const VirtualDisplay& desk, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Scrolls the element into view and clicks its middle with the pointer, once
// it is shown, enabled and not covered by anything else there.
std::expected<void, std::string> click_element(const VirtualDisplay& desk, PageInspector& page, const std::string& selector,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The window's rectangle cut out of a screen image.
Image crop(const Image& screen, int x, int y, int width, int height);

// The share of the most frequent colour among the pixels (1.0: one flat colour).
double flat_share(const Image& image);

// The main window as shown once two shots in a row agree (the page has
// finished drawing), saved as PNG to `path`.
std::expected<Image, std::string> shoot_main_window(const VirtualDisplay& desk, PageInspector& page,
                                                    const std::filesystem::path& path);

}  // namespace testsupport
