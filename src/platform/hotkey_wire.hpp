#pragma once
// How a compositor's key binding hands the hotkey to the running copy: a
// small client (quillora-hotkey) connects to a Unix socket of the running
// copy in $XDG_RUNTIME_DIR/<identifier>/ (a folder only the user may enter),
// sends one message and waits for one byte back. The message carries the
// CLOCK_MONOTONIC instant at which the client started, so the running copy
// orders presses and releases by the time of the key, not by arrival.
//
// Header only and libc only: the client links nothing else, so it starts in
// a millisecond or two.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

enum class HotkeyCommand : uint8_t { Press, Release, Toggle };

// The command's word on the command line, nullopt for any other word.
inline std::optional<HotkeyCommand> parse_hotkey_command(std::string_view word) {
  if (word == "press") return HotkeyCommand::Press;
  if (word == "release") return HotkeyCommand::Release;
  if (word == "toggle") return HotkeyCommand::Toggle;
  return std::nullopt;
}

// Nanoseconds on CLOCK_MONOTONIC: the same clock in every process.
inline int64_t hotkey_stamp_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace hotkey_wire {

// "QHK", a version byte, the command, three zero bytes, the stamp.
inline constexpr size_t kMessageSize = 16;
inline constexpr unsigned char kMagic[4] = {'Q', 'H', 'K', 1};
inline constexpr unsigned char kTaken = 'K';
inline constexpr unsigned char kRefused = 'E';

struct Message {
  HotkeyCommand command;
  int64_t stamp_ns;
};

inline void encode(const Message& m, unsigned char out[kMessageSize]) {
  memset(out, 0, kMessageSize);
  memcpy(out, kMagic, sizeof kMagic);
  out[4] = static_cast<unsigned char>(m.command);
  memcpy(out + 8, &m.stamp_ns, sizeof m.stamp_ns);
}

inline std::optional<Message> decode(const unsigned char* in, size_t size) {
  if (size != kMessageSize || memcmp(in, kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (in[4] > static_cast<unsigned char>(HotkeyCommand::Toggle) || in[5] || in[6] || in[7]) return std::nullopt;
  Message m{static_cast<HotkeyCommand>(in[4]), 0};
  memcpy(&m.stamp_ns, in + 8, sizeof m.stamp_ns);
  if (m.stamp_ns <= 0) return std::nullopt;
  return m;
}

// $XDG_RUNTIME_DIR/<identifier>, and the socket and lock inside it; false
// when XDG_RUNTIME_DIR is unset or not absolute, or the path is too long for
// a socket address.
inline bool folder_path(const char* identifier, char* out, size_t size) {
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (!run || run[0] != '/') return false;
  const size_t len = strlen(run) + 1 + strlen(identifier);
  // Room for "/hotkey.lock" and within a socket address.
  if (len + 13 > size || len + 8 > sizeof(sockaddr_un{}.sun_path)) return false;
  strcpy(out, run);
  strcat(out, "/");
  strcat(out, identifier);
  return true;
}
inline constexpr const char* kSocketName = "hotkey";
inline constexpr const char* kLockName = "hotkey.lock";

enum class SendResult : uint8_t {
  Taken,         // the running copy has the command
  NoRuntimeDir,  // XDG_RUNTIME_DIR is unset, relative or too long
  NotRunning,    // no running copy listens
  Refused,       // it answered that it cannot take the message
  NoAnswer,      // it did not answer in time, or the connection failed
};

// Sends one command and waits up to `timeout_ms` for the running copy to
// take it. `error` gets errno where a system call failed.
inline SendResult send(const char* identifier, const Message& m, int timeout_ms, int* error) {
  *error = 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  char folder[sizeof addr.sun_path + 16];
  if (!folder_path(identifier, folder, sizeof folder)) return SendResult::NoRuntimeDir;
  strcpy(addr.sun_path, folder);
  strcat(addr.sun_path, "/");
  strcat(addr.sun_path, kSocketName);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return SendResult::NoAnswer;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    *error = errno;
    close(fd);
    return *error == ENOENT || *error == ECONNREFUSED ? SendResult::NotRunning : SendResult::NoAnswer;
  }
  unsigned char buf[kMessageSize];
  encode(m, buf);
  if (::send(fd, buf, sizeof buf, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buf)) {
    *error = errno;
    close(fd);
    return SendResult::NoAnswer;
  }
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  unsigned char answer = 0;
  const ssize_t got = ready > 0 ? recv(fd, &answer, 1, 0) : -1;
  if (got < 0) *error = errno;
  close(fd);
  if (got != 1) return SendResult::NoAnswer;
  return answer == kTaken ? SendResult::Taken : SendResult::Refused;
}

}  // namespace hotkey_wire
}  // namespace platform
