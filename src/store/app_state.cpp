/*
 * Holds the one registered state in an atomic shared pointer, so any thread can store or load it
 * without a lock.
 */
#include "store/app_state.hpp"

#include <atomic>

namespace store {
namespace {

std::atomic<std::shared_ptr<AppState>> g_state;

}  // namespace

void register_app_state(std::shared_ptr<AppState> state) { g_state.store(std::move(state)); }

std::shared_ptr<AppState> app_state() { return g_state.load(); }

}  // namespace store
