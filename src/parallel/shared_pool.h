#ifndef KELVANE_PARALLEL_SHARED_POOL_H_
#define KELVANE_PARALLEL_SHARED_POOL_H_

#include <memory>
#include <mutex>

#include "parallel/thread_pool.h"

namespace kelvane {
namespace parallel {

// A thread pool kept for the whole process, so that a short call does not
// pay for starting and joining threads. A lease holds it for one call; when
// another call holds it (or after a fork, whose child has none of the
// parent's threads) the lease makes a pool of its own for the call.
// The CPUs this process may run on (at least 1).
int UsableThreads();

class PoolLease {
 public:
  explicit PoolLease(int num_threads);
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;

  ThreadPool* get() const { return pool_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<ThreadPool> own_;
  ThreadPool* pool_ = nullptr;
};

}  // namespace parallel
}  // namespace kelvane

#endif  // KELVANE_PARALLEL_SHARED_POOL_H_
