#pragma once
// The managed application state: one value for the whole run, created by the
// setup step and looked up by commands, threads and tasks.
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "store/history.hpp"
#include "store/settings.hpp"
#include "support/http_client.hpp"

namespace store {

struct AppState {
  // Held only to copy or replace the record.
  mutable std::shared_mutex settings_lock;
  store::Settings settings;
  std::filesystem::path settings_path;
  std::filesystem::path data_dir;
  support::HttpClient http_client;
  // Held across the history file write, so the file always matches a state.
  mutable std::mutex history_lock;
  store::History history;

  store::Settings settings_copy() const {
    std::shared_lock lk(settings_lock);
    return settings;
  }
  void replace_settings(store::Settings s) {
    std::unique_lock lk(settings_lock);
    settings = std::move(s);
  }
};

// Registers the one state of this run (the setup step does, once).
void register_app_state(std::shared_ptr<AppState> state);

// The registered state, or null before the setup step registered it.
std::shared_ptr<AppState> app_state();

}  // namespace store
