/*
 * Gives sentinel errors an identity that survives copying, and links wrapped errors into a chain
 * that is searched by that identity, not by message text.
 */
#include "base/error.h"

#include <atomic>

namespace lapwright::base {

Error Error::Sentinel(std::string message) {
  static std::atomic<std::uint64_t> next_id{1};
  Error e(std::move(message));
  e.sentinel_id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  return e;
}

Error Error::Wrapping(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const Error& target) const {
  // Id 0 marks ordinary errors; without this test two unrelated ones would match.
  if (target.sentinel_id_ == 0) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->sentinel_id_ == target.sentinel_id_) return true;
  }
  return false;
}

}  // namespace lapwright::base
