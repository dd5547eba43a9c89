// An installed copy starts the quillora-server it carries when the back end
// is on the loopback address and nothing runs there; it leaves a running
// server and a port held by another program alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/local_backend.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app::LocalBackend;

TEST(LocalBackendStart, LoopbackPorts) {
  const struct {
    const char* url;
    std::optional<int> port;
  } cases[] = {
      {"http://127.0.0.1:54321", 54321},
      {"http://localhost:8080/", 8080},
      {"http://127.0.0.1:54321/rest", 54321},
      {"https://127.0.0.1:54321", std::nullopt},
      {"https://project.supabase.co", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:99999999999", std::nullopt},
      {"http://127.0.0.1:80x", std::nullopt},
      {"http://127.0.0.10:80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::loopback_port(c.url), c.port) << c.url;
}

// The processes running `exe`.
std::vector<pid_t> processes_of(const fs::path& exe) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(it->path() / "exe", link_ec) == exe && !link_ec) pids.push_back(std::stoi(name));
  }
  return pids;
}

class LocalBackendStartTest : public testing::Test {
 protected:
  void SetUp() override {
    // A copy of the built server of the test's own, so that its processes
    // are told apart from every other test's.
    fs::create_directories(dir_.path() / "app");
    server_ = dir_.path() / "app" / "quillora-server";
    fs::copy_file(fs::path(QUILLORA_BINARY_DIR) / "server" / "quillora-server", server_);
    // The server keeps its data in $XDG_DATA_HOME/quillora-server.
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    log_ = dir_.path() / "data" / "quillora-server" / "server.log";
  }
  void TearDown() override {
    for (pid_t pid : processes_of(server_)) ::kill(pid, SIGKILL);
    unsetenv("XDG_DATA_HOME");
  }
  std::string url(int port) const { return "http://127.0.0.1:" + std::to_string(port); }

  testsupport::TempDir dir_;
  fs::path server_;
  fs::path log_;
};

TEST_F(LocalBackendStartTest, StartsOnceAndThenFindsItRunning) {
  const int port = testsupport::free_port();
  EXPECT_EQ(app::ensure_local_backend(url(port), server_, log_), LocalBackend::Started)
      << testsupport::read_all(log_);
  EXPECT_EQ(processes_of(server_).size(), 1u);
  // Its folder (accounts, signing key) is the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(log_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Detached: not a child of this process, in a session of its own.
  const pid_t pid = processes_of(server_).at(0);
  const std::string stat_text = testsupport::read_all("/proc/" + std::to_string(pid) + "/stat");
  const pid_t parent = std::atoi(stat_text.substr(stat_text.rfind(')') + 4).c_str());  // after ") S "
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(::getsid(pid), ::getsid(0));

  EXPECT_EQ(app::ensure_local_backend(url(port), server_, log_), LocalBackend::Running);
  EXPECT_EQ(processes_of(server_).size(), 1u);
}

TEST_F(LocalBackendStartTest, LeavesOtherBackEndsAndTakenPortsAlone) {
  EXPECT_EQ(app::ensure_local_backend("https://project.supabase.co", server_, log_), LocalBackend::NotLocal);
  EXPECT_EQ(app::ensure_local_backend(url(testsupport::free_port()), dir_.path() / "none", log_),
            LocalBackend::NoServer);

  // A program that holds the port and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(app::ensure_local_backend(url(ntohs(addr.sin_port)), server_, log_), LocalBackend::PortTaken);
  ::close(fd);

  EXPECT_TRUE(processes_of(server_).empty());
  EXPECT_FALSE(fs::exists(log_));
}

}  // namespace
