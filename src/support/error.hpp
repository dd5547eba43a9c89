#pragma once
// The one error value of the application. `message` is what a command answers
// and what the user sees; `cause` keeps the error it wraps, for diagnostics.
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct [[nodiscard]] Error {
  std::string message;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error wrapped)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(wrapped))) {}

  const std::string& text() const { return message; }

  // The message followed by each cause, joined by ": " (for diagnostic lines).
  std::string chain() const {
    std::string out = message;
    for (auto c = cause; c; c = c->cause) {
      out += ": ";
      out += c->message;
    }
    return out;
  }
};

// std::expected with the warning that a caller dropped an error: whoever gets
// one must look at it, or discard it on purpose with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(Base other) : Base(std::move(other)) {}
};

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}

// The error a caught exception stands for: `message`, caused by the
// exception's text and then by each exception nested in it.
inline Error exception_error(std::string message, const std::exception_ptr& caught) {
  std::vector<std::string> texts;
  for (std::exception_ptr e = caught; e;) {
    std::exception_ptr inner;
    try {
      std::rethrow_exception(e);
    } catch (const std::nested_exception& n) {
      inner = n.nested_ptr();
      try {
        throw;
      } catch (const std::exception& x) {
        texts.emplace_back(x.what());
      } catch (...) {
        texts.emplace_back("unknown exception");
      }
    } catch (const std::exception& x) {
      texts.emplace_back(x.what());
    } catch (...) {
      texts.emplace_back("unknown exception");
    }
    e = inner;
  }
  std::optional<Error> causes;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it)
    causes = causes ? Error(std::move(*it), std::move(*causes)) : Error(std::move(*it));
  return causes ? Error(std::move(message), std::move(*causes)) : Error(std::move(message));
}

// Stops the process for failures that cannot happen in use (a poisoned lock,
// a thread that cannot be created).
[[noreturn]] void internal_error(const std::string& what);

}  // namespace support
