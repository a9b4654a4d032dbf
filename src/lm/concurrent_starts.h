#ifndef KELVANE_LM_CONCURRENT_STARTS_H_
#define KELVANE_LM_CONCURRENT_STARTS_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "lm/iteration_record.h"
#include "lm/start_trainer.h"

namespace kelvane {
namespace lm {

// Several starts at once: `runners` threads each train one start after
// another on a pool of `threads_each`, while the calling thread hands their
// records to the callback one at a time (each runner waits for the answer,
// so a stop takes effect at once) and polls the run's interrupt.
class ConcurrentStarts {
 public:
  ConcurrentStarts(const TrainingRun& run, size_t starts, size_t runners,
                   int threads_each);

  // The outcome of every start (empty for starts a stop kept from
  // beginning); the first exception of any runner or of the callback is
  // rethrown once all runners have finished.
  std::vector<StartOutcome> Run();

 private:
  void Runner();
  // A runner's record: queued for the calling thread; its answer.
  bool Emit(const IterationRecord& record);
  // The calling thread: callbacks and polls until every runner is done.
  void Serve();
  // Stops every start and wakes the runners waiting for an answer.
  void StopAll();

  const TrainingRun& run_;
  const size_t runners_;
  const int threads_each_;
  std::vector<StartOutcome> outcomes_;
  std::atomic<size_t> next_{0};       // the next start to begin
  std::mutex mutex_;                  // guards everything below
  std::condition_variable ready_;     // a record queued or a runner done
  std::condition_variable answered_;  // a record handled or a stop
  std::deque<IterationRecord> queue_;
  size_t pushed_ = 0;
  size_t handled_ = 0;
  size_t running_;
  std::exception_ptr error_;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_CONCURRENT_STARTS_H_
