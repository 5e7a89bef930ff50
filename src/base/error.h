#pragma once
// Errors are values. An Error carries its full message (as Go's fmt.Errorf
// builds it) and, when it wraps another error, that cause, so callers can ask
// whether a sentinel is anywhere in the chain.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lapwright::base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel is an error value with an identity of its own; copies keep it.
  static Error Sentinel(std::string message);

  // An error whose message is already fully formatted and which wraps cause.
  static Error Wrapping(std::string message, Error cause);

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True if this error or any error it wraps is the sentinel `target`.
  bool Is(const Error& target) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::uint64_t sentinel_id_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// Errorf builds a leaf error with fmt syntax.
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf builds an error that wraps `cause`. The cause must also appear among
// the arguments where Go's %w would stand, e.g.
//   Wrapf(err, "open telemetry json {}: {}", Quote(path), err)
template <typename... Args>
[[nodiscard]] Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), cause);
}

// Shorthand for returning a failure from a Result-returning function.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
[[nodiscard]] std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Errorf(f, std::forward<Args>(args)...));
}

}  // namespace lapwright::base

template <>
struct fmt::formatter<lapwright::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const lapwright::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// LW_TRY(expr): evaluates a Result<T>; on failure returns its error from the
// enclosing function, otherwise yields the value.
#define LW_TRY(expr)                                                        \
  __extension__({                                                           \
    auto lw_try_result_ = (expr);                                           \
    if (!lw_try_result_) return std::unexpected(std::move(lw_try_result_).error()); \
    std::move(*lw_try_result_);                                             \
  })

// LW_CHECK(expr): the same for Result<void>.
#define LW_CHECK(expr)                                                      \
  do {                                                                      \
    auto lw_check_result_ = (expr);                                         \
    if (!lw_check_result_) return std::unexpected(std::move(lw_check_result_).error()); \
  } while (0)
