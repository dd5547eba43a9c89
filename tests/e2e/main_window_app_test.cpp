// The main window of the built application on a private X display with a
// compositor: the first-run guide, the Models page and the Settings page in
// the light and the dark palette (screenshots under
// test-artifacts/main-window/), and a model downloaded from a fake model
// repository by a real click on the Models page; controls at the top of a
// scrolled page take real clicks, bringing back a hidden window refreshes
// what the page shows, and a focused text field left alone stops repainting
// its caret.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "speech/model_catalogue.hpp"
#include "store/history.hpp"
#include "store/settings.hpp"
#include "support/app_instance.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_repo.hpp"
#include "support/tiny_model.hpp"
#include "support/window_damage.hpp"
#include "support/xvfb_for_dictation.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::AppHome;
using testsupport::AppInstance;
using testsupport::Image;
using testsupport::PageInspector;
using testsupport::VirtualDisplay;
using testsupport::WindowInfo;
using Rgb = std::array<uint8_t, 3>;

// Big enough for the whole 1180 x 820 window and its frame.
const testsupport::DisplayOptions kDesk{.window_manager = true, .compositor = true, .width = 1440, .height = 960};

std::filesystem::path artifacts() {
  auto dir = std::filesystem::path(QUILLORA_BINARY_DIR) / "test-artifacts" / "main-window";
  std::filesystem::create_directories(dir);
  return dir;
}

// The main window (the tray's fallback icon window may share its title).
std::optional<WindowInfo> main_window(const VirtualDisplay& desk) {
  for (auto& w : desk.windows_titled("Quillora")) {
    if (w.width >= 900 && w.viewable) return w;
  }
  return std::nullopt;
}

std::optional<WindowInfo> wait_main(const VirtualDisplay& desk) {
  std::optional<WindowInfo> w;
  testsupport::eventually([&] { return (w = main_window(desk)).has_value(); }, 20s, 50ms);
  return w;
}

// Evaluates `condition` in the page until it is true.
bool wait_for(PageInspector& page, const std::string& condition, std::chrono::milliseconds timeout = 20s) {
  return testsupport::eventually(
      [&] {
        auto v = page.evaluate("!!(" + condition + ")");
        return v && *v == true;
      },
      timeout, 100ms);
}

std::string text_of(PageInspector& page, const std::string& expression) {
  auto v = page.evaluate(expression);
  if (!v) return "<" + v.error() + ">";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

Image crop(const Image& from, const WindowInfo& w) {
  Image out;
  const int x0 = std::max(0, w.x), y0 = std::max(0, w.y);
  out.width = std::max(0, std::min(from.width, w.x + w.width) - x0);
  out.height = std::max(0, std::min(from.height, w.y + w.height) - y0);
  out.rgb.reserve(static_cast<size_t>(out.width) * out.height * 3);
  for (int y = y0; y < y0 + out.height; ++y) {
    const auto row = from.rgb.begin() + (static_cast<size_t>(y) * from.width + x0) * 3;
    out.rgb.insert(out.rgb.end(), row, row + static_cast<ptrdiff_t>(out.width) * 3);
  }
  return out;
}

// Mean of the pixels' luminance, 0 (black) to 255 (white).
double mean_luminance(const Image& img) {
  double sum = 0;
  for (size_t i = 0; i + 2 < img.rgb.size(); i += 3)
    sum += 0.2126 * img.rgb[i] + 0.7152 * img.rgb[i + 1] + 0.0722 * img.rgb[i + 2];
  return img.rgb.empty() ? 0 : sum / static_cast<double>(img.rgb.size() / 3);
}

// Share of the pixels within 6 per channel of one of `colours`.
double share_of_any(const Image& img, const std::vector<Rgb>& colours) {
  size_t hits = 0;
  for (size_t i = 0; i + 2 < img.rgb.size(); i += 3) {
    for (const auto& c : colours) {
      if (std::abs(img.rgb[i] - c[0]) <= 6 && std::abs(img.rgb[i + 1] - c[1]) <= 6 &&
          std::abs(img.rgb[i + 2] - c[2]) <= 6) {
        ++hits;
        break;
      }
    }
  }
  return img.rgb.empty() ? 0 : static_cast<double>(hits) / static_cast<double>(img.rgb.size() / 3);
}

// The left part of an image, `fraction` of its width.
Image left_part(const Image& img, double fraction) {
  WindowInfo w;
  w.width = static_cast<int>(img.width * fraction);
  w.height = img.height;
  return crop(img, w);
}

// The surfaces of a palette: window background, panel, cards.
struct Palette {
  const char* name;
  bool dark;
  std::vector<Rgb> surfaces;
  const char* panel;  // --panel as the style sheet writes it
};
const Palette kLight{"light", false, {{0xf3, 0xf1, 0xec}, {0xfc, 0xfb, 0xf9}, {0xf4, 0xf2, 0xee}}, "#fcfbf9"};
const Palette kDark{"dark", true, {{0x14, 0x14, 0x14}, {0x1c, 0x1c, 0x1c}, {0x26, 0x26, 0x26}}, "#1c1c1c"};

// A home that prefers the dark appearance the way a desktop user's GTK
// settings do; GTK_THEME is cleared so the test's own environment cannot
// decide for it.
testsupport::EnvChanges palette_home(const AppHome& home, const Palette& p) {
  if (p.dark) {
    testsupport::write_all(home.path() / ".config/gtk-3.0/settings.ini",
                           "[Settings]\ngtk-application-prefer-dark-theme=true\n");
  }
  return {{"GTK_THEME", std::nullopt}};
}

// Onboarded, on-device dictation, signed in (the session is fresh, so the
// start-up refresh leaves it alone): the application opens without the guide
// and without the forced sign-in.
void onboarded_home(const AppHome& home) {
  store::Settings settings;
  settings.onboarded = true;
  settings.stt_provider = store::SttProvider::Local;
  settings.user_name = "Ada";
  ASSERT_TRUE(store::write_settings_file(home.data_dir() / "settings.json", settings).has_value());
  home.write_offline_session("ada@example.com", "Ada Lovelace");
}

// Takes screenshots of the main window until `good` holds for one (the page
// may still be painting), saves the last one as `name` and returns it.
Image shoot(const VirtualDisplay& desk, const std::string& name, const std::function<bool(const Image&)>& good) {
  Image shot;
  testsupport::eventually(
      [&] {
        auto w = main_window(desk);
        if (!w) return false;
        shot = crop(desk.capture(), *w);
        return shot.width > 0 && good(shot);
      },
      15s, 200ms);
  shot.save_png(artifacts() / name);
  return shot;
}

// Clicks the element like a user: the pointer goes to its centre on the
// screen (XTest). Fails when something else would take the click.
::testing::AssertionResult click(const VirtualDisplay& desk, PageInspector& page, const std::string& selector) {
  auto at = page.evaluate("(() => { const e = document.querySelector('" + selector + R"(');
      if (!e) return null;
      const r = e.getBoundingClientRect();
      const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
      const hit = document.elementFromPoint(x, y);
      return { x, y, hit: !!hit && (hit === e || e.contains(hit)) }; })())");
  if (!at) return ::testing::AssertionFailure() << at.error();
  if (at->is_null()) return ::testing::AssertionFailure() << selector << " is not in the page";
  if (!(*at)["hit"].get<bool>()) return ::testing::AssertionFailure() << selector << " is covered";
  auto w = main_window(desk);
  if (!w) return ::testing::AssertionFailure() << "the main window is not on screen";
  if (!desk.click(w->x + (*at)["x"].get<int>(), w->y + (*at)["y"].get<int>()))
    return ::testing::AssertionFailure() << "XTest click failed";
  return ::testing::AssertionSuccess();
}

// Whether a dark vertical line crosses the middle quarter of the image's height
// somewhere away from its edges (an empty light field's caret).
bool has_vertical_bar(const Image& img) {
  for (int x = 4; x < img.width - 4; ++x) {
    bool dark = true;
    for (int y = img.height * 3 / 8; dark && y < img.height * 5 / 8; ++y) {
      const auto c = img.at(x, y);
      dark = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2] < 110;
    }
    if (dark && img.height > 8) return true;
  }
  return false;
}

const std::string kVisibleStep = R"(((name) => !document.getElementById('onboarding').hidden &&
    !document.querySelector('#onboarding .ob-step[data-step="' + name + '"]').hidden))";
const std::string kPageShown = R"(((name) => !document.getElementById('app').hidden &&
    !document.getElementById('page-' + name).hidden))";

TEST(MainWindow, GuideModelsAndSettingsFollowTheSystemPaletteLightAndDark) {
  VirtualDisplay desk(kDesk);
  ASSERT_TRUE(desk.ok()) << desk.error();
  for (const Palette* palette : {&kLight, &kDark}) {
    const Palette& own = *palette;
    SCOPED_TRACE(own.name);
    const std::string prefix = std::string(own.name) + "-";
    // Most of the area is the palette's own surfaces with something drawn
    // on them, and it is as light or as dark as the palette is.
    auto painted = [&](const Image& img) {
      const double share = share_of_any(img, own.surfaces), lum = mean_luminance(img);
      return share > 0.7 && share < 0.99 && (own.dark ? lum < 80 : lum > 180);
    };
    auto report = [&](const Image& img, const std::string& file) {
      return "share of the palette's surfaces " + std::to_string(share_of_any(img, own.surfaces)) +
             ", mean luminance " + std::to_string(mean_luminance(img)) + "; see " + file;
    };
    // The guide's welcome step: the header and the left pane follow the
    // palette; the right pane is a fixed warm illustration.
    auto guide_painted = [&](const Image& img) { return painted(left_part(img, 0.45)); };
    AppHome home;
    const auto env = palette_home(home, own);

    {
      // A fresh home: the first-run guide.
      AppInstance app(desk, home, {.env = env});
      auto page = app.page("/index.html");
      ASSERT_TRUE(page) << page.error() << app.log();
      auto& p = **page;
      ASSERT_TRUE(wait_for(p, kVisibleStep + "('welcome')")) << app.log();
      EXPECT_EQ(p.evaluate("matchMedia('(prefers-color-scheme: dark)').matches").value_or(json()), json(own.dark));
      EXPECT_EQ(text_of(p, "getComputedStyle(document.documentElement).getPropertyValue('--panel').trim()"),
                own.panel);
      ASSERT_TRUE(wait_main(desk)) << app.log();
      ASSERT_TRUE(wait_for(p, "document.fonts.status === 'loaded'"));
      auto shot = shoot(desk, prefix + "first-run-guide.png", guide_painted);
      EXPECT_TRUE(guide_painted(shot)) << report(left_part(shot, 0.45), prefix + "first-run-guide.png");
      app.process().stop();
    }

    ASSERT_NO_FATAL_FAILURE(onboarded_home(home));
    AppInstance app(desk, home, {.env = env});
    auto page = app.page("/index.html");
    ASSERT_TRUE(page) << page.error() << app.log();
    auto& p = **page;
    // No model yet: the window opens on the Models page.
    ASSERT_TRUE(wait_for(p, kPageShown + "('models')")) << app.log();
    EXPECT_EQ(p.evaluate("matchMedia('(prefers-color-scheme: dark)').matches").value_or(json()), json(own.dark));
    EXPECT_EQ(text_of(p, "[...document.querySelectorAll('#model-cards .model-card h3')].map(h => h.textContent).join()"),
              "Quillora Lite,Quillora Pro");
    EXPECT_EQ(text_of(p, "document.querySelectorAll('#model-cards [data-model-action=\"download\"]').length"), "2");
    ASSERT_TRUE(wait_main(desk)) << app.log();
    auto shot = shoot(desk, prefix + "models.png", painted);
    EXPECT_TRUE(painted(shot)) << report(shot, prefix + "models.png");

    // The sidebar's Settings button, clicked on the screen.
    ASSERT_TRUE(click(desk, p, ".sidebar [data-page=\"settings\"]"));
    ASSERT_TRUE(wait_for(p, kPageShown + "('settings')")) << app.log();
    EXPECT_FALSE(p.evaluate("document.getElementById('engine-local-block').hidden").value_or(true));
    EXPECT_EQ(text_of(p, "document.getElementById('model-hint').textContent.replace(/^.* isn't/, '… isn\\'t')"),
              "… isn't downloaded yet. Download it in Models.");
    shot = shoot(desk, prefix + "settings.png", painted);
    EXPECT_TRUE(painted(shot)) << report(shot, prefix + "settings.png");
    app.process().stop();
  }
}

// The catalogue's Lite model as the fake repository serves it: a generated
// tiny model padded to the size from which the application counts the file
// as installed (a real model is never fetched in tests).
char served_byte(const std::string& model, uint64_t i) {
  return i < model.size() ? model[static_cast<size_t>(i)] : static_cast<char>((i * 131 + 7) & 0xFF);
}

TEST(MainWindow, ModelDownloadedFromTheModelsPageWithProgress) {
  const std::string& model = testsupport::cached_tiny_model();
  const uint64_t size = speech::installed_threshold("base");
  ASSERT_GT(size, model.size());
  std::string body;
  body.reserve(static_cast<size_t>(size));
  for (uint64_t i = 0; i < size; ++i) body.push_back(served_byte(model, i));
  // Held at 60 % until the page has shown the progress.
  const uint64_t stall = size * 3 / 5;
  testsupport::FakeModelRepo repo(QUILLORA_MODELS_E2E_PORT);
  repo.serve("ggml-base.bin", {.body = std::move(body), .stall_at = stall});

  VirtualDisplay desk(kDesk);
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  ASSERT_NO_FATAL_FAILURE(onboarded_home(home));
  const auto models = home.data_dir() / "models";
  AppInstance app(desk, home,
                  {.env = {{"GTK_THEME", std::nullopt}},
                   .executable = testsupport::app_copy("quillora_models")});
  auto page = app.page("/index.html");
  ASSERT_TRUE(page) << page.error() << app.log();
  auto& p = **page;
  ASSERT_TRUE(wait_for(p, kPageShown + "('models')")) << app.log();
  ASSERT_TRUE(wait_main(desk)) << app.log();
  // Toasts last a moment; note each one shown.
  ASSERT_TRUE(p.evaluate(R"((() => { const t = document.getElementById('toast'); window.__toasts = [];
      new MutationObserver(() => { if (!t.hidden) window.__toasts.push((t.classList.contains('error') ? 'error: ' : '') +
        t.textContent); }).observe(t, { attributes: true, childList: true, characterData: true, subtree: true });
      return true; })())"));

  const std::string card = "#model-cards [data-model=\"base\"]";
  ASSERT_TRUE(click(desk, p, card + " [data-model-action=\"download\"]"));
  const std::string percent = "(() => { const h = document.querySelector('" + card +
                              R"( .model-actions .hint');
      const m = h && /^Downloading… (\d+)%$/.exec(h.textContent); return m ? Number(m[1]) : -1; })())";
  // Progress events arrive every 2 MiB: the last one before the hold is
  // within 2 MiB and one piece of it.
  ASSERT_TRUE(wait_for(p, percent + " >= 55")) << text_of(p, "document.querySelector('" + card + "').innerText")
                                               << app.log();
  // The bar and its hint tell the same, read at one moment.
  const auto shown = p.evaluate("({ percent: " + percent + ", bar: document.querySelector('" + card +
                                " progress')?.value ?? null })");
  ASSERT_TRUE(shown && (*shown)["bar"].is_number()) << shown.value_or(json()).dump();
  EXPECT_LE((*shown)["percent"].get<int>(), 60);
  EXPECT_EQ((*shown)["percent"].get<int>(), std::lround((*shown)["bar"].get<double>() * 100)) << shown->dump();
  EXPECT_TRUE(std::filesystem::exists(models / "ggml-base.part"));
  EXPECT_FALSE(std::filesystem::exists(models / "ggml-base.bin"));
  shoot(desk, "models-downloading.png", [](const Image&) { return true; });
  repo.release_stalls();

  EXPECT_TRUE(wait_for(p, "!document.querySelector('" + card + " progress') && document.querySelector('" + card +
                              " .in-use')?.textContent === 'In use (automatic)'",
                       90s))
      << text_of(p, "document.querySelector('" + card + "').innerText") << app.log();
  EXPECT_EQ(text_of(p, "document.querySelector('" + card + " .size').textContent"), "~142 MB · downloaded");
  EXPECT_TRUE(wait_for(p, "window.__toasts.includes('Model downloaded')"))
      << text_of(p, "JSON.stringify(window.__toasts)");
  EXPECT_EQ(text_of(p, "window.__toasts.filter(t => t.startsWith('error')).join()"), "");
  // The test transcription can use it now.
  EXPECT_EQ(text_of(p, "[...document.getElementById('test-model').options].map(o => o.value + ':' + o.text).join()"),
            "base:Quillora Lite");
  EXPECT_EQ(p.evaluate("document.getElementById('test-button').disabled").value_or(json()), json(false));
  auto listed = p.call("return (await invoke('local_models')).map(m => m.id + ':' + m.downloaded).join();");
  EXPECT_EQ(listed, json({{"ok", "base:true,small:false"}}));
  shoot(desk, "models-downloaded.png", [](const Image&) { return true; });

  // The file holds every byte served, in order, and nothing else.
  EXPECT_EQ(repo.requests("ggml-base.bin"), 1);
  EXPECT_FALSE(std::filesystem::exists(models / "ggml-base.part"));
  ASSERT_EQ(std::filesystem::file_size(models / "ggml-base.bin"), size);
  std::ifstream in(models / "ggml-base.bin", std::ios::binary);
  std::vector<char> chunk(1 << 20);
  uint64_t offset = 0, first_wrong = size;
  while (in && offset < size && first_wrong == size) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    for (std::streamsize i = 0; i < in.gcount(); ++i, ++offset) {
      if (chunk[static_cast<size_t>(i)] != served_byte(model, offset)) {
        first_wrong = offset;
        break;
      }
    }
  }
  EXPECT_EQ(first_wrong, size) << "the first byte that differs";
  app.process().stop();
}

// Clicks where the element is drawn now, without scrolling it anywhere first
// and whatever lies on top of it: the test then sees whether the click
// reached the element.
::testing::AssertionResult click_where_drawn(const VirtualDisplay& desk, PageInspector& page,
                                             const std::string& selector) {
  auto at = page.evaluate("(() => { const r = document.querySelector('" + selector + R"(').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; })())");
  if (!at) return ::testing::AssertionFailure() << at.error();
  auto w = main_window(desk);
  if (!w) return ::testing::AssertionFailure() << "the main window is not on screen";
  if (!desk.click(w->x + (*at)["x"].get<int>(), w->y + (*at)["y"].get<int>()))
    return ::testing::AssertionFailure() << "XTest click failed";
  return ::testing::AssertionSuccess();
}

TEST(MainWindow, ControlsAtTheTopOfAPagedHistoryTakeRealClicks) {
  VirtualDisplay desk(kDesk);
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  ASSERT_NO_FATAL_FAILURE(onboarded_home(home));
  // 45 dictations: three pages.
  std::vector<store::Dictation> list;
  for (uint64_t i = 0; i < 45; ++i) {
    list.push_back({.at = 1'700'000'000'000 + i * 60'000, .words = 4, .audio_secs = 2, .latency_ms = 300,
                    .app = "Mail", .provider = "local", .text = "note number " + std::to_string(i)});
  }
  testsupport::write_all(home.data_dir() / "history.json", store::write_dictations(list));
  AppInstance app(desk, home, {.env = {{"GTK_THEME", std::nullopt}}});
  auto page = app.page("/index.html");
  ASSERT_TRUE(page) << page.error() << app.log();
  auto& p = **page;
  ASSERT_TRUE(wait_for(p, "!document.getElementById('app').hidden")) << app.log();
  ASSERT_TRUE(wait_main(desk)) << app.log();
  ASSERT_TRUE(click(desk, p, ".sidebar [data-page=\"home\"]"));
  ASSERT_TRUE(wait_for(p, kPageShown + "('home')"));
  ASSERT_TRUE(wait_for(p, "document.querySelector('#history-pager [data-page-to=\"1\"]')")) << app.log();

  // The pager is far down under 20 entries: paging scrolls the search field
  // to the top of the panel.
  const std::string settled = R"((() => { const c = document.getElementById('content');
      const top = document.getElementById('history-search').getBoundingClientRect().top;
      const was = window.__last_top; window.__last_top = top;
      return c.scrollTop > 100 && was === top; })())";
  const std::string pager_button = "#history-pager .pager-btn[data-page-to=\"1\"]:not([aria-label])";
  ASSERT_TRUE(wait_for(p, "(() => { document.querySelector('" + pager_button +
                              "').scrollIntoView({block: 'center'}); return true; })()"));
  ASSERT_TRUE(click(desk, p, pager_button));
  ASSERT_TRUE(wait_for(p, "document.querySelector('#history-pager .pager-btn.current')?.textContent === '2'"));
  ASSERT_TRUE(wait_for(p, settled, 10s));
  shoot(desk, "history-paged.png", [](const Image&) { return true; });

  // The search field, clicked where it is drawn, takes the focus...
  ASSERT_TRUE(click_where_drawn(desk, p, "#history-search"));
  EXPECT_TRUE(wait_for(p, "document.activeElement?.id === 'history-search'", 5s))
      << text_of(p, "document.activeElement?.outerHTML.slice(0, 120) ?? 'nothing'");
  // ... and "Clear all" opens its confirmation.
  ASSERT_TRUE(click_where_drawn(desk, p, "#history-clear"));
  EXPECT_TRUE(wait_for(p, "!document.getElementById('confirm-modal').hidden && "
                          "document.getElementById('confirm-title').textContent === 'Delete all dictation history?'",
                       5s));
  app.process().stop();
}

TEST(MainWindow, ShowingTheHiddenWindowAgainRefreshesTheModelList) {
  VirtualDisplay desk(kDesk);
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  ASSERT_NO_FATAL_FAILURE(onboarded_home(home));
  AppInstance app(desk, home, {.env = {{"GTK_THEME", std::nullopt}}});
  auto page = app.page("/index.html");
  ASSERT_TRUE(page) << page.error() << app.log();
  auto& p = **page;
  // No model yet: the Models page, and the status card asks for setup.
  ASSERT_TRUE(wait_for(p, kPageShown + "('models')")) << app.log();
  ASSERT_TRUE(wait_main(desk)) << app.log();
  EXPECT_EQ(text_of(p, "document.getElementById('status-title').textContent"), "Setup needed");

  // Closed, the window hides; meanwhile a model arrives in the models folder.
  ASSERT_TRUE(desk.send_close_request(main_window(desk)->id));
  ASSERT_TRUE(testsupport::eventually([&] { return !main_window(desk); }, 20s, 50ms));
  const auto model = home.data_dir() / "models" / "ggml-base.bin";
  std::filesystem::create_directories(model.parent_path());
  { std::ofstream(model, std::ios::binary).put('\0'); }
  std::filesystem::resize_file(model, speech::installed_threshold("base"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(text_of(p, "document.getElementById('status-title').textContent"), "Setup needed")
      << "nothing looked at the models while the window was hidden";

  // Another start brings the window back and activates it: the page looks again.
  AppInstance second(desk, home, {.inspector = false});
  EXPECT_EQ(second.process().wait(20s), std::optional<int>(0)) << second.log();
  ASSERT_TRUE(wait_main(desk)) << app.log();
  EXPECT_TRUE(wait_for(p, "document.getElementById('status-title').textContent === 'Ready to dictate'", 10s))
      << text_of(p, "document.getElementById('status-card').innerText") << app.log();
  EXPECT_EQ(text_of(p, "document.querySelector('#model-cards [data-model=\"base\"] .size')?.textContent"),
            "~142 MB · downloaded");
  app.process().stop();
}

// A focused field's caret blinks only for the desktop's blink timeout
// (gtk-cursor-blink-timeout) after the last input, as GTK's own entries do:
// then the window is not drawn to at all while the caret stays on screen,
// and typing makes it blink again. Seen as X drawing into the real window.
TEST(MainWindow, AFocusedFieldLeftAloneStopsBlinkingItsCaretAndTypingStartsItAgain) {
  VirtualDisplay desk(kDesk);
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  // Onboarded but signed out: the guide's sign-in screen, its first field focused.
  store::Settings settings;
  settings.onboarded = true;
  settings.stt_provider = store::SttProvider::Local;
  ASSERT_TRUE(store::write_settings_file(home.data_dir() / "settings.json", settings).has_value());
  const int timeout_s = static_cast<int>(std::ceil(4 * testsupport::time_scale()));
  testsupport::write_all(home.path() / ".config/gtk-3.0/settings.ini",
                         "[Settings]\ngtk-cursor-blink-timeout=" + std::to_string(timeout_s) + "\n");
  AppInstance app(desk, home, {.env = {{"GTK_THEME", std::nullopt}}});
  auto page = app.page("/index.html");
  ASSERT_TRUE(page) << page.error() << app.log();
  auto& p = **page;
  ASSERT_TRUE(wait_for(p, "document.hasFocus() && document.activeElement.id === 'acct-email'"))
      << text_of(p, "document.activeElement.id") << app.log();
  const auto w = wait_main(desk);
  ASSERT_TRUE(w) << app.log();
  testsupport::WindowDamage damage(desk.name(), w->id);
  ASSERT_TRUE(damage.ok()) << damage.error();

  // Two seconds without any drawing: no caret blinks (it toggles every 0.6 s).
  auto rests = [&] { return testsupport::eventually([&] { return damage.slots_drawn(2s) == 0; }, 30s, 0ms); };
  ASSERT_TRUE(rests()) << "the window is still drawn to: " << damage.slots_drawn(2s) << " of 20 slots\n" << app.log();

  // The resting caret is on screen (the field is empty: its only dark line is the caret).
  const json box = p.evaluate(R"((() => { const r = document.getElementById('acct-email').getBoundingClientRect();
      return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) }; })())")
                       .value_or(json());
  ASSERT_TRUE(box.is_object()) << box.dump();
  WindowInfo field;
  field.x = w->x + box["x"].get<int>();
  field.y = w->y + box["y"].get<int>();
  field.width = box["w"].get<int>();
  field.height = box["h"].get<int>();
  const Image resting = crop(desk.capture(), field);
  resting.save_png(artifacts() / "resting-caret.png");
  EXPECT_TRUE(has_vertical_bar(resting)) << "the resting caret is not drawn; see resting-caret.png";

  // A key typed into the field: the caret blinks again, then rests again,
  // on screen after the text (a dash: no dark vertical line of its own).
  const unsigned minus = testsupport::keycode_of(desk.name(), "minus");
  ASSERT_NE(minus, 0u);
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), minus, true));
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), minus, false));
  ASSERT_TRUE(wait_for(p, "document.getElementById('acct-email').value === '-'")) << app.log();
  std::this_thread::sleep_for(300ms);  // the typed letter's own drawing
  const int blinking = damage.slots_drawn(1500ms);
  EXPECT_GE(blinking, 2) << "the caret does not blink after the key";
  EXPECT_TRUE(rests()) << "the caret blinks on: " << damage.slots_drawn(2s) << " of 20 slots\n" << app.log();
  const Image typed = crop(desk.capture(), field);
  typed.save_png(artifacts() / "resting-caret-after-typing.png");
  EXPECT_TRUE(has_vertical_bar(typed)) << "the resting caret is not drawn; see resting-caret-after-typing.png";
  EXPECT_EQ(text_of(p, "document.activeElement.id + ' ' + document.getElementById('acct-email').value"), "acct-email -");
  app.process().stop();
}

}  // namespace
