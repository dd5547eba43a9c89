#pragma once
// The overlay's native side: the HUD state events, the level events of the
// meter, the overlay's placement over the display under the pointer, and the
// target-app step at the start of each recording.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dictation/resampler.hpp"

namespace shell {
class WindowBackend;
}

namespace dictation {

// Emits `hud` {"state", "message"} to the overlay. Also tells the shell
// whether the overlay has something to show: yes while a recording or a
// transcription runs, no after "hidden", and no once the page has hidden
// the pill by itself after "done" (700 ms) or "error" (4,500 ms).
void emit_hud(std::string_view state, std::string_view message = "");

// The `level` payload: the shortest decimal form that reads back as the same
// float (0.0 for silence); null when not finite.
nlohmann::json level_payload(float level);

// Moves the overlay over the display under the pointer; never fails (a
// missing window or display leaves it where it is).
void place_overlay(shell::WindowBackend* backend);
void place_overlay();

// Body of the target-app thread: the frontmost application's name (or ""),
// then the overlay placed and HUD "listening".
std::string target_app_thread();

// Body of the level-meter thread: `level` every 50 ms (the first at once)
// until `stop` is set.
void level_meter_thread(std::shared_ptr<LevelCell> level, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace dictation
