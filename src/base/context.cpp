/*
 * Links contexts into a chain of shared states in which children point to their parents. Child
 * works out the effective deadline once, at creation, while Err looks for cancellation along the
 * chain at each query. A Cancel on an ancestor therefore reaches existing descendants without
 * having to know them.
 */
#include "base/context.h"

namespace lapwright::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::Child(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = parent.state_->deadline;
  // With 5 s left on the parent, a 10 s timeout still ends after 5 s, and a 2 s timeout ends after
  // 2 s.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return Child(parent, Clock::now() + timeout);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Child(parent, deadline);
}

Context Context::WithCancel(const Context& parent) { return Child(parent, std::nullopt); }

void Context::Cancel() const {
  bool expected = false;
  // Only the first call stores a time, so a repeated Cancel cannot change which event Err reports
  // as earlier.
  if (state_->cancelled.compare_exchange_strong(expected, true)) {
    state_->cancelled_at.store(Clock::now().time_since_epoch().count());
  }
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Error> Context::Err() const {
  // The earliest cancellation anywhere up the chain.
  std::optional<Clock::time_point> cancelled;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (!s->cancelled.load()) continue;
    Clock::rep at = s->cancelled_at.load();
    // Cancel sets the flag before the time; a reader in between sees "now".
    const Clock::time_point t = at != 0 ? Clock::time_point(Clock::duration(at)) : Clock::now();
    if (!cancelled || t < *cancelled) cancelled = t;
  }
  if (state_->deadline) {
    const Clock::time_point d = *state_->deadline;
    // The earlier event wins and a tie goes to the deadline: cancelling 3 s after the deadline
    // still reports ErrDeadlineExceeded.
    if (cancelled ? d <= *cancelled : Clock::now() >= d) return ErrDeadlineExceeded;
  }
  if (cancelled) return ErrCanceled;
  return std::nullopt;
}

}  // namespace lapwright::base
