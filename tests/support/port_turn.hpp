#pragma once
// End-to-end tests whose application copy names a fixed loopback port take
// turns on it: each holds an exclusive lock on a file named for the port
// while its server runs, so ctest may start them side by side. The file is
// shared by every build folder, so two folders whose ports match wait too.
namespace testsupport {

class PortTurn {
 public:
  explicit PortTurn(int port);  // blocks until the port is ours
  ~PortTurn();
  PortTurn(const PortTurn&) = delete;
  PortTurn& operator=(const PortTurn&) = delete;

  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace testsupport
