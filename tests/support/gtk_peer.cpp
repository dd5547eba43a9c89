/*
 * Starts the GTK peer program with flags built from GtkPeerOptions and learns its state only from
 * its log, which the waits poll for marker lines. The free helpers shell out to xclip and to
 * ImageMagick's convert.
 */
#include "support/gtk_peer.hpp"

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

namespace {

std::filesystem::path peer_binary() { return std::filesystem::path(QUILLORA_BINARY_DIR) / "tests" / "dictation_gtk_peer"; }

}  // namespace

GtkPeer::GtkPeer(const GtkPeerOptions& options, const ExtraEnv& env, const std::filesystem::path& log) {
  std::vector<std::string> argv{peer_binary().string()};
  if (options.entry) argv.push_back("--entry");
  if (options.read_only) argv.push_back("--read-only");
  // Options that carry a value are passed only when that value is non-empty.
  if (!options.copy_text.empty()) argv.insert(argv.end(), {"--copy-text", options.copy_text});
  if (!options.copy_png.empty()) argv.insert(argv.end(), {"--copy-png", options.copy_png.string()});
  if (!options.app_id.empty()) argv.insert(argv.end(), {"--app-id", options.app_id});
  process_ = SpawnedProcess(argv, env, log);
}

bool GtkPeer::wait_ready(std::chrono::milliseconds timeout) const {
  return eventually([&] { return log_text().find("ready\n") != std::string::npos; }, timeout);
}

bool GtkPeer::wait_for_entry(const std::string& text, std::chrono::milliseconds timeout) const {
  // The log is searched as a whole, so a line reported earlier for the same text also satisfies
  // the wait.
  return eventually([&] { return log_text().find("entry:" + text + "\n") != std::string::npos; }, timeout);
}

bool GtkPeer::entry_changed() const { return log_text().find("entry:") != std::string::npos; }

std::string read_clipboard(const ExtraEnv& env, const std::string& target) {
  std::string out;
  // The exit status is ignored; whatever xclip printed is returned, and that is empty when it
  // printed nothing.
  run_to_end({"xclip", "-selection", "clipboard", "-t", target, "-o"}, env, scaled(std::chrono::seconds(10)), &out);
  return out;
}

std::string make_png(const std::filesystem::path& path, const std::string& colour) {
  if (run_to_end({"convert", "-size", "64x64", "xc:" + colour, path.string()}, {}, std::chrono::seconds(30)) != 0)
    return {};
  return read_all(path);
}

ExtraEnv extra_env(const EnvChanges& changes) {
  ExtraEnv env;
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v;
  }
  return env;
}

}  // namespace testsupport
