#pragma once
// A cancellable context with an optional deadline, passed down to work that
// must stop when the caller gives up (summaries, downloads, shutdown).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace lapwright::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends unless cancelled.
  Context();
  // A child context: ends when the parent ends, when cancelled, or at the
  // earlier of its own deadline and the parent's.
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithCancel(const Context& parent);

  void Cancel() const;
  bool Done() const;
  // The deadline in force, if any.
  std::optional<Clock::time_point> Deadline() const;
  // nullopt while not done; otherwise ErrCanceled or ErrDeadlineExceeded.
  std::optional<Error> Err() const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    // When Cancel was first called, so Err can tell which came first.
    std::atomic<Clock::rep> cancelled_at{0};
    // The effective deadline: the earlier of its own and the parent's.
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<State> parent;
  };
  static Context Child(const Context& parent, std::optional<Clock::time_point> deadline);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Go's context.Canceled / context.DeadlineExceeded texts.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace lapwright::base
