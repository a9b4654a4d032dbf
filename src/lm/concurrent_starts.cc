#include "lm/concurrent_starts.h"

#include <chrono>
#include <thread>

#include "lm/train_lm.h"

namespace kelvane {
namespace lm {

ConcurrentStarts::ConcurrentStarts(const TrainingRun& run, size_t starts,
                                   size_t runners, int threads_each)
    : run_(run),
      runners_(runners),
      threads_each_(threads_each),
      outcomes_(starts),
      running_(runners) {}

std::vector<StartOutcome> ConcurrentStarts::Run() {
  std::vector<std::thread> threads;
  const auto join = [&] {
    for (std::thread& t : threads) t.join();
  };
  try {
    for (size_t k = 0; k < runners_; ++k)
      threads.emplace_back([this] { Runner(); });
    Serve();
  } catch (...) {
    StopAll();
    join();
    throw;
  }
  join();
  if (error_) std::rethrow_exception(error_);
  return std::move(outcomes_);
}

void ConcurrentStarts::Runner() {
  try {
    // Start 0 always runs, so there is a winner whenever a stop comes.
    for (size_t s; (s = next_.fetch_add(1)) < outcomes_.size() &&
                   (s == 0 || !run_.cancel->cancelled());) {
      StartTrainer trainer(
          run_, s, threads_each_,
          [this](const IterationRecord& r) { return Emit(r); });
      outcomes_[s] = trainer.Run();
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::current_exception();
    run_.cancel->Cancel();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  ready_.notify_all();
}

bool ConcurrentStarts::Emit(const IterationRecord& record) {
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(record);
  const size_t mine = ++pushed_;
  ready_.notify_all();
  answered_.wait(lock,
                 [&] { return handled_ >= mine || run_.cancel->requested(); });
  return !run_.cancel->requested();
}

void ConcurrentStarts::Serve() {
  const auto& callback = run_.options->callback;
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Wakes to poll the interrupt while the runners work.
    while (!ready_.wait_for(lock, std::chrono::milliseconds(20),
                            [&] { return !queue_.empty() || running_ == 0; })) {
      lock.unlock();
      const bool stopped = run_.cancel->cancelled() && run_.cancel->requested();
      lock.lock();
      if (stopped) answered_.notify_all();
    }
    if (queue_.empty()) return;
    const IterationRecord record = queue_.front();
    queue_.pop_front();
    lock.unlock();
    const bool go_on = !callback || callback(record);
    // Records may follow each other faster than the poll interval, so the
    // wait above need never time out: poll here too, when it is due (a
    // poll that says stop raises the stop itself).
    static_cast<void>(run_.cancel->cancelled());
    lock.lock();
    if (!go_on) run_.cancel->Cancel();
    ++handled_;
    answered_.notify_all();
  }
}

void ConcurrentStarts::StopAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run_.cancel->Cancel();
  }
  answered_.notify_all();
}

}  // namespace lm
}  // namespace kelvane
