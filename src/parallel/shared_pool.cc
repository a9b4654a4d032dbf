/*
 * Gives one call a thread pool to work with. A lease that gets the process-wide mutex borrows the
 * shared pool and keeps the mutex until the lease is destroyed; one that finds the mutex taken
 * builds a private pool instead of waiting. The shared pool is rebuilt when the wanted size
 * changes.
 */
#include "parallel/shared_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "parallel/thread_limits.h"

namespace kelvane {
namespace parallel {
namespace {

struct Shared {
  std::mutex mutex;
  std::unique_ptr<ThreadPool> pool;
  pid_t owner = 0;  // the process whose threads the pool holds

  ~Shared() {
    // A forked child must not join threads it does not have.
    if (owner != getpid()) static_cast<void>(pool.release());
  }
};

Shared& TheShared() {
  static Shared shared;
  return shared;
}

}  // namespace

int UsableThreads() {
  int count = 0;
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
#endif
  // hardware_concurrency may itself return 0, which the clamp turns into 1.
  if (count < 1) count = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(count, 1, kMaxThreads);
}

PoolLease::PoolLease(int num_threads) {
  Shared& shared = TheShared();
  std::unique_lock<std::mutex> lock(shared.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    own_ = std::make_unique<ThreadPool>(num_threads);
    pool_ = own_.get();
    return;
  }
  const pid_t self = getpid();
  if (shared.pool != nullptr && shared.owner != self) {
    static_cast<void>(shared.pool.release());
  }
  if (shared.pool == nullptr || shared.pool->size() != num_threads) {
    // The old threads are joined before new ones start. Should the constructor throw, pool stays
    // null and the next lease tries again.
    shared.pool.reset();
    shared.pool = std::make_unique<ThreadPool>(num_threads);
    shared.owner = self;
  }
  pool_ = shared.pool.get();
  lock_ = std::move(lock);
}

}  // namespace parallel
}  // namespace kelvane
