/*
 * Drives the running application's page through PageInspector::evaluate and its window through
 * VirtualDisplay. Scripts are built as strings, with every caller value quoted by js_text.
 * click_element first asks the page for the element's centre in device pixels, then adds the main
 * window's origin before clicking. shoot_main_window waits two animation frames, then captures and
 * crops the window until two shots match. Failures are reported as std::expected text, not
 * exceptions.
 */
#include "support/page_steps.hpp"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"

namespace testsupport {

using namespace std::chrono_literals;

// A JSON string literal is also a valid script string literal: it's becomes "it's", and quotes and
// backslashes get escaped.
std::string js_text(const std::string& text) { return nlohmann::json(text).dump(); }

bool wait_for(PageInspector& page, const std::string& condition, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        // !! turns the result into a boolean, so only a real true ends the wait. Evaluation errors
        // count as "not yet". Polls every 100 ms.
        auto v = page.evaluate("!!(" + condition + ")");
        return v && *v == true;
      },
      timeout, 100ms);
}

std::expected<void, std::string> fill_fields(PageInspector& page,
                                             const std::vector<std::pair<std::string, std::string>>& fields) {
  // All fields are set in one script. A missing id throws, which comes back as the error, but the
  // fields before it have already been changed. The input event bubbles so that listeners on
  // ancestor elements see it.
  std::string script = "(() => {";
  for (const auto& [id, value] : fields) {
    script += "{ const e = document.getElementById(" + js_text(id) + ");"
              " if (!e) throw new Error('no field ' + " + js_text(id) + ");"
              " e.value = " + js_text(value) + "; e.dispatchEvent(new Event('input', {bubbles: true})); }";
  }
  script += " return true; })()";
  auto r = page.evaluate(script);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::optional<WindowInfo> main_window(const VirtualDisplay& desk, std::chrono::milliseconds timeout) {
  std::optional<WindowInfo> found;
  eventually(
      [&] {
        // Only windows at least 900 wide and viewable count, which skips the small tray fallback
        // window with the same title. The last match wins.
        for (auto& w : desk.windows_titled("Quillora")) {
          if (w.width >= 900 && w.viewable) found = w;
        }
        return found.has_value();
      },
      timeout, 50ms);
  return found;
}

std::expected<void, std::string> click_element(const VirtualDisplay& desk, PageInspector& page, const std::string& selector,
                                               std::chrono::milliseconds timeout) {
  // Where a click would land on the element, in window pixels, or why no
  // click could reach it yet.
  const std::string where = "((sel) => {"
                            " const e = document.querySelector(sel);"
                            " if (!e) return {error: 'no element ' + sel};"
                            " if (e.getClientRects().length === 0) return {error: sel + ' is not shown'};"
                            " if (e.disabled) return {error: sel + ' is disabled'};"
                            " e.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});"
                            " const r = e.getBoundingClientRect();"
                            " const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                            " const hit = document.elementFromPoint(x, y);"
                            " if (!hit || !(hit === e || e.contains(hit)))"
                            "   return {error: sel + ' is covered by ' + (hit ? hit.outerHTML.slice(0, 120) : 'nothing')};"
                            " const k = window.devicePixelRatio || 1;"
                            " return {x: Math.round(x * k), y: Math.round(y * k)};"
                            "})(" + js_text(selector) + ")";
  // why always holds the latest failure, so a timeout reports what was wrong most recently.
  std::string why = "no answer from the page";
  std::optional<std::pair<int, int>> point;
  eventually(
      [&] {
        auto r = page.evaluate(where);
        if (!r) {
          why = r.error();
          return false;
        }
        if (r->contains("error")) {
          why = (*r)["error"].get<std::string>();
          return false;
        }
        // These are device pixels: a centre at 200,100 CSS with devicePixelRatio 2 gives 400,200,
        // which is then added to the window's screen position.
        point = std::pair((*r)["x"].get<int>(), (*r)["y"].get<int>());
        return true;
      },
      timeout, 100ms);
  if (!point) return std::unexpected(why);
  auto window = main_window(desk, 5s);
  if (!window) return std::unexpected(std::string("the main window is not on screen"));
  if (!desk.click(window->x + point->first, window->y + point->second))
    return std::unexpected(std::string("the click did not reach the display"));
  return {};
}

Image crop(const Image& screen, int x, int y, int width, int height) {
  // Clamping keeps the cut inside the screen: on a 1920-wide screen, x 1800 with width 300 gives
  // width 120. A negative x becomes 0 without shrinking the width.
  x = std::clamp(x, 0, screen.width);
  y = std::clamp(y, 0, screen.height);
  width = std::clamp(width, 0, screen.width - x);
  height = std::clamp(height, 0, screen.height - y);
  Image out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int row = 0; row < height; ++row) {
    std::copy_n(screen.rgb.begin() + (static_cast<size_t>(y + row) * screen.width + x) * 3, static_cast<size_t>(width) * 3,
                out.rgb.begin() + static_cast<size_t>(row) * width * 3);
  }
  return out;
}

double flat_share(const Image& image) {
  // An empty image counts as fully flat. Each pixel's three bytes pack into one 24-bit key, and
  // trailing bytes that do not fill a pixel are ignored. For example, 97 white pixels out of 100
  // give 0.97.
  if (image.rgb.empty()) return 1.0;
  std::unordered_map<uint32_t, size_t> counts;
  size_t most = 0;
  for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
    const uint32_t key = uint32_t(image.rgb[i]) << 16 | uint32_t(image.rgb[i + 1]) << 8 | image.rgb[i + 2];
    most = std::max(most, ++counts[key]);
  }
  return double(most) / double(image.rgb.size() / 3);
}

std::expected<Image, std::string> shoot_main_window(const VirtualDisplay& desk, PageInspector& page,
                                                    const std::filesystem::path& path) {
  auto window = main_window(desk, 5s);
  if (!window) return std::unexpected(std::string("the main window is not on screen"));
  // Two frames, so that what the page last changed has been laid out and drawn.
  auto framed = page.evaluate("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))");
  if (!framed) return std::unexpected(framed.error());
  // The window rectangle is fixed at lookup, and each call captures the whole screen again.
  auto shot = [&] { return crop(desk.capture(), window->x, window->y, window->width, window->height); };
  // A blinking caret or a spinner never settles: then the last shot is it.
  Image last = shot();
  // Shots are taken 150 ms apart for up to 3 s, and the wait stops once two in a row are
  // identical. The interval is 0 because the predicate sleeps itself.
  eventually(
      [&] {
        std::this_thread::sleep_for(150ms);
        Image next = shot();
        const bool same = next.rgb == last.rgb;
        last = std::move(next);
        return same;
      },
      3s, 0ms);
  // A zero size means the capture was empty or the crop fell entirely off the screen.
  if (last.width == 0 || last.height == 0) return std::unexpected(std::string("the screen could not be read"));
  if (!last.save_png(path)) return std::unexpected("could not write " + path.string());
  return last;
}

}  // namespace testsupport
