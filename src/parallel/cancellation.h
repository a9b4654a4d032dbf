#ifndef KELVANE_PARALLEL_CANCELLATION_H_
#define KELVANE_PARALLEL_CANCELLATION_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace kelvane {
namespace parallel {

// Thrown out of a piece of work that a Cancellation stopped half-way; the
// caller that owns the Cancellation catches it.
struct Cancelled {};

// One run's stop signal, read between blocks of work on every thread: a
// flag any thread may raise (Cancel), a deadline, and a poll that runs only
// on the thread that made the Cancellation (where an interpreter's signal
// handlers may run), at most once per poll interval.
class Cancellation {
 public:
  using Clock = std::chrono::steady_clock;

  // time_limit in seconds; 0 or less (or NaN): none. poll: returns true to
  // stop; may be empty.
  explicit Cancellation(
      double time_limit = 0.0, std::function<bool()> poll = {},
      Clock::duration poll_interval = std::chrono::milliseconds(20));

  // Any thread: stop as soon as the work looks.
  void Cancel() { requested_.store(true, std::memory_order_relaxed); }
  // Whether Cancel was called (or the poll said stop).
  bool requested() const { return requested_.load(std::memory_order_relaxed); }
  // Any thread: the time limit counts as spent from now on (a source that
  // keeps its own clock gave up for it); unlike Cancel, a stop for time.
  void Expire() { expired_.store(true, std::memory_order_relaxed); }
  bool deadline_passed() const {
    return expired_.load(std::memory_order_relaxed) ||
           (has_deadline_ && Clock::now() >= deadline_);
  }
  // Any thread: whether work should stop now. Reads the clock, and on the
  // owning thread runs the poll when it is due.
  bool cancelled();
  // Throws Cancelled when cancelled().
  void ThrowIfCancelled() {
    if (cancelled()) throw Cancelled{};
  }
  double seconds() const {
    return std::chrono::duration<double>(Clock::now() - begin_).count();
  }

 private:
  const Clock::time_point begin_;
  bool has_deadline_ = false;
  Clock::time_point deadline_;
  std::function<bool()> poll_;
  Clock::duration poll_interval_;
  Clock::time_point next_poll_;  // the owner's only
  std::thread::id owner_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> expired_{false};
};

}  // namespace parallel
}  // namespace kelvane

#endif  // KELVANE_PARALLEL_CANCELLATION_H_
