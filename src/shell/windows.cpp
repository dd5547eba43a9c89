/*
 * Keeps the window backend in an atomic shared pointer that any thread may swap or read;
 * show_main_window does nothing while it is null.
 */
#include "shell/windows.hpp"

#include <atomic>

namespace shell {
namespace {

std::atomic<std::shared_ptr<WindowBackend>> g_backend;

}  // namespace

void set_window_backend(std::shared_ptr<WindowBackend> backend) { g_backend.store(std::move(backend)); }

std::shared_ptr<WindowBackend> window_backend() { return g_backend.load(); }

void show_main_window() {
  if (auto b = window_backend()) b->show("main");
}

}  // namespace shell
