#ifndef KELVANE_LM_STEP_PLAN_H_
#define KELVANE_LM_STEP_PLAN_H_

#include <cstddef>

#include "common/status.h"
#include "lm/linear_solver.h"

namespace kelvane {
namespace lm {

struct TrainLMOptions;

// How the starts of a run share the threads: `runners` at a time, each on
// a pool of `threads_each`. Given weights make one start; samples elsewhere
// take one start at a time.
struct StartPlan {
  size_t starts;
  size_t runners;
  int threads_each;
};
StartPlan PlanStarts(const TrainLMOptions& options, bool external);

// A way to solve the steps and its predicted seconds per step.
struct StepCost {
  LinearSolver solver;
  double seconds;
};

// The cheaper way to solve the steps of a network of `num_parameters`
// weights and `num_outputs` outputs on `num_samples` samples with
// `threads` threads, by a cost model measured on this code
// (bench/RESULTS.md): dense while its P x P matrices fit in half of
// `available_memory` bytes (0: unknown) and its predicted time is lower.
// Forming JᵀJ costs per residual row (sample x output); a product with it
// costs per sample, all outputs at once.
StepCost PredictStepCost(double num_samples, size_t num_outputs,
                         size_t num_parameters, int threads,
                         size_t available_memory);

// The linear solver a run of `options` on `num_samples` samples (their
// total weight; elsewhere when `external`) takes: options.linear_solver,
// or under kAuto the cheaper for one start's share of the threads and of
// the free memory; with its predicted seconds per step. The one answer to
// "which solver": training and its callers ask here.
StepCost ChooseLinearSolver(const TrainLMOptions& options, double num_samples,
                            bool external);

// The run's peak memory under the chosen solver; refused, with the amount,
// when the machine has not that much free.
Status CheckMemory(const TrainLMOptions& options, double num_samples,
                   bool external);

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_STEP_PLAN_H_
