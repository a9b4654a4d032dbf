#ifndef KELVANE_PARALLEL_THREAD_POOL_H_
#define KELVANE_PARALLEL_THREAD_POOL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane {
namespace parallel {

// A fixed set of threads that run index ranges: the calling thread takes
// part as slot 0, so a pool of one thread starts none. Tasks take indices in
// increasing order. Not reentrant: one ParallelFor at a time.
//
// Between calls a worker, and the caller waiting for the workers, first
// yield-spins for kSpin before blocking, so that calls in quick succession
// (a serving loop, the steps of a fit) find the threads awake instead of
// paying for waking them, which costs as much as a small batch.
class ThreadPool {
 public:
  static constexpr std::chrono::microseconds kSpin{50};

  explicit ThreadPool(int num_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs task(index, slot) for every index in [0, count); slot (0 ..
  // size() - 1) names the thread, for per-thread buffers. Returns when all
  // have run; the first exception a task threw is rethrown, and indices not
  // yet taken by then are skipped.
  void ParallelFor(size_t count, const std::function<void(size_t, int)>& task);

 private:
  void WorkerLoop(int slot);
  void Drain(int slot);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Written under mutex_ before generation_ moves (release); read by a
  // worker once it has seen the move (acquire).
  const std::function<void(size_t, int)>* task_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
  std::atomic<unsigned long> generation_{0};
  std::atomic<int> busy_{0};
  int sleeping_ = 0;      // workers blocked on wake_ (under mutex_)
  bool waiting_ = false;  // the caller blocked on done_ (under mutex_)
  std::atomic<bool> stop_{false};
};

}  // namespace parallel
}  // namespace kelvane

#endif  // KELVANE_PARALLEL_THREAD_POOL_H_
