/*
 * Tells running work when to stop: on a request, past a time limit, or once the caller's poll
 * returns true, which only the thread that built the object runs.
 */
#include "parallel/cancellation.h"

#include <utility>

namespace kelvane {
namespace parallel {

Cancellation::Cancellation(double time_limit, std::function<bool()> poll,
                           Clock::duration poll_interval)
    : begin_(Clock::now()),
      poll_(std::move(poll)),
      poll_interval_(poll_interval),
      next_poll_(begin_ + poll_interval),
      owner_(std::this_thread::get_id()) {
  // Limits beyond a century are no limit (and would overflow the clock).
  if (time_limit > 0.0 && time_limit < 3e9) {
    has_deadline_ = true;
    // In nanosecond ticks a limit just under 3e9 s is about 3e18, within the 9.2e18 of a signed
    // 64-bit count.
    deadline_ = begin_ + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(time_limit));
  }
}

bool Cancellation::cancelled() {
  if (requested() || expired_.load(std::memory_order_relaxed)) return true;
  if (!has_deadline_ && !poll_) return false;
  const Clock::time_point now = Clock::now();
  if (has_deadline_ && now >= deadline_) return true;
  if (poll_ && now >= next_poll_ && std::this_thread::get_id() == owner_) {
    next_poll_ = now + poll_interval_;
    if (poll_()) {
      // Other threads skip the poll, so its answer has to reach them through the request.
      Cancel();
      return true;
    }
  }
  return false;
}

}  // namespace parallel
}  // namespace kelvane
