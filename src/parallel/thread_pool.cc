/*
 * Runs index ranges on a fixed set of threads. ParallelFor publishes the task under the mutex and
 * advances generation_, then takes indices itself as slot 0 while the workers, seeing a generation
 * they have not run, take indices beside it. One atomic counter hands out the indices. busy_
 * counts the workers still inside the call, and the caller waits for it to reach zero, so the task
 * it borrowed by address stays valid for them.
 */
#include "parallel/thread_pool.h"

namespace kelvane {
namespace parallel {
namespace {

// Yields until ready() or kSpin has passed; whether ready() became true.
// Bounded, so an idle pool costs nothing after its last call but the spin.
template <typename Ready>
bool SpinUntil(const Ready& ready) {
  const auto deadline = std::chrono::steady_clock::now() + ThreadPool::kSpin;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
}

}  // namespace

ThreadPool::ThreadPool(int num_threads) {
  const int extra = num_threads > 1 ? num_threads - 1 : 0;
  workers_.reserve(static_cast<size_t>(extra));
  // If the system refuses a thread part-way, those already started are stopped and joined here:
  // the destructor does not run for a half-built object, and destroying a joinable std::thread
  // terminates the process.
  try {
    for (int slot = 1; slot <= extra; ++slot) {
      workers_.emplace_back([this, slot] { WorkerLoop(slot); });
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::Drain(int slot) {
  for (;;) {
    if (failed_.load(std::memory_order_relaxed)) return;
    // Each thread stops on its first index past the end, so after 3 indices on 4 threads next_
    // stands at 7, which does no harm because the next call resets it.
    const size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= count_) return;
    try {
      (*task_)(index, slot);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      failed_ = true;
    }
  }
}

void ThreadPool::WorkerLoop(int slot) {
  unsigned long seen = 0;
  const auto called = [&] {
    return stop_.load(std::memory_order_acquire) ||
           generation_.load(std::memory_order_acquire) != seen;
  };
  for (;;) {
    if (!SpinUntil(called)) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++sleeping_;
      wake_.wait(lock, called);
      --sleeping_;
    }
    if (stop_.load(std::memory_order_acquire)) return;
    seen = generation_.load(std::memory_order_acquire);
    Drain(slot);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The last one out wakes the caller if it stopped spinning; taking
      // the mutex orders this after the caller's check of busy_.
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_) done_.notify_one();
    }
  }
}

void ThreadPool::ParallelFor(size_t count,
                             const std::function<void(size_t, int)>& task) {
  if (count == 0) return;
  if (workers_.empty() || count == 1) {
    for (size_t index = 0; index < count; ++index) task(index, 0);
    return;
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    failed_ = false;
    error_ = nullptr;
    // Counts the whole set of workers, even when count is 2: each must pass through this
    // generation before the fields above may be written again.
    busy_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    wake = sleeping_ > 0;
  }
  if (wake) wake_.notify_all();
  Drain(0);
  const auto finished = [&] {
    return busy_.load(std::memory_order_acquire) == 0;
  };
  std::exception_ptr error;
  const bool spun = SpinUntil(finished);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!spun) {
      waiting_ = true;
      done_.wait(lock, finished);
      waiting_ = false;
    }
    task_ = nullptr;
    error = error_;
    error_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace parallel
}  // namespace kelvane
