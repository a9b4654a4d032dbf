#include "lm/step_plan.h"

#include <algorithm>
#include <cmath>

#include "ann/layout.h"
#include "common/available_memory.h"
#include "lm/cost_model.h"
#include "lm/local_normal_equation_source.h"
#include "lm/train_lm.h"

namespace kelvane {
namespace lm {
namespace {

// Seconds per step of n samples with m outputs each, from the rates
// measured here: forming JᵀJ by rank updates of every residual row and
// factoring it (about two trials per step); or the diagonal of JᵀJ from
// every residual row's Jacobian once, then one pass over the samples per
// product (about kProductsPerStep of them), which carries all outputs at
// once.
double DenseSeconds(double n, double m, double p, int threads) {
  return n * m * p * p / (kRankUpdateRate * threads) +
         2.0 * p * p * p / 3.0 / kFactorRate;
}

double MatrixFreeSeconds(double n, double m, double p, int threads) {
  return (m + kProductsPerStep) * n * p / (kProductRate * threads);
}

// The threads a step over n samples keeps busy: each sums whole segments
// of the rows (LocalNormalEquationSource), so a few rows use one thread
// however many the pool has. Counting the others would predict a speed no
// fit of these rows reaches, and make the choice of solver, and so the
// weights, depend on the thread count where no step is any faster.
int BusyThreads(double n, size_t p, size_t m, int threads) {
  const auto segment = static_cast<double>(
      LocalNormalEquationSource::SegmentRows(p, std::max<size_t>(m, 1)));
  return static_cast<int>(
      std::clamp(std::ceil(n / segment), 1.0, static_cast<double>(threads)));
}

}  // namespace

StartPlan PlanStarts(const TrainLMOptions& options, bool external) {
  const size_t starts = options.weights.empty() ? options.num_starts : 1;
  const auto threads = static_cast<size_t>(options.num_threads);
  const size_t runners = external ? 1 : std::min(starts, threads);
  return {starts, runners, static_cast<int>(threads / runners)};
}

StepCost PredictStepCost(double num_samples, size_t num_outputs,
                         size_t num_parameters, int threads,
                         size_t available_memory) {
  const double p = static_cast<double>(num_parameters);
  const double n = std::max(num_samples, 1.0);
  const auto m = static_cast<double>(std::max<size_t>(num_outputs, 1));
  const int busy = BusyThreads(n, num_parameters, num_outputs, threads);
  const double dense = DenseSeconds(n, m, p, busy);
  const double matrix_free = MatrixFreeSeconds(n, m, p, busy);
  // Truncated solves make less progress per step: dense unless
  // kMatrixFreeSteps of them still cost less.
  const double dense_bytes = (static_cast<double>(threads) + 2.0) * p * p * 8.0;
  const bool fits =
      available_memory == 0 ||
      dense_bytes <= kDenseMemoryShare * static_cast<double>(available_memory);
  if (fits && dense <= kMatrixFreeSteps * matrix_free) {
    return {LinearSolver::kDense, dense};
  }
  return {LinearSolver::kConjugateGradient, matrix_free};
}

StepCost ChooseLinearSolver(const TrainLMOptions& options, double num_samples,
                            bool external) {
  const StartPlan plan = PlanStarts(options, external);
  const size_t p =
      ann::Layout(options.layers, options.num_outputs).num_parameters();
  const double n = std::max(num_samples, 1.0);
  const auto m = static_cast<double>(options.num_outputs);
  const int busy = BusyThreads(n, p, options.num_outputs, plan.threads_each);
  switch (options.linear_solver) {
    case LinearSolver::kDense:
      return {LinearSolver::kDense,
              DenseSeconds(n, m, static_cast<double>(p), busy)};
    case LinearSolver::kConjugateGradient:
      return {LinearSolver::kConjugateGradient,
              MatrixFreeSeconds(n, m, static_cast<double>(p), busy)};
    case LinearSolver::kAuto:
      break;
  }
  return PredictStepCost(num_samples, options.num_outputs, p, plan.threads_each,
                         AvailableMemory() / plan.runners);
}

// With formed normal equations its P x P matrices, per running start one
// accumulator per pool thread and the step's two (the answer of an
// external source and its copy instead of the accumulators); matrix-free,
// a few P-vectors and the Jacobian of the few samples whose diagonal is
// formed at once (each of outputs x P values) per thread.
Status CheckMemory(const TrainLMOptions& options, double num_samples,
                   bool external) {
  const StartPlan plan = PlanStarts(options, external);
  const size_t m = options.num_outputs;
  const size_t num_parameters = ann::Layout(options.layers, m).num_parameters();
  const double p = static_cast<double>(num_parameters);
  const double threads = static_cast<double>(plan.threads_each);
  double values = 0.0;
  if (ChooseLinearSolver(options, num_samples, external).solver ==
      LinearSolver::kConjugateGradient) {
    const double block = static_cast<double>(
        LocalNormalEquationSource::GradientRows(num_parameters, m) * m);
    values = static_cast<double>(plan.runners) *
             (16.0 + threads * (block + 4.0)) * p;
  } else {
    values = static_cast<double>(plan.runners) *
             (2.0 + (external ? 2.0 : threads)) * p * p;
  }
  const double bytes = values * sizeof(double);
  const size_t available = AvailableMemory();
  if (available > 0 && bytes > static_cast<double>(available)) {
    return Status::ResourceExhausted(
        "training {0} weights needs about {1}, more than the {2} available; "
        "use a smaller network, fewer threads or fewer concurrent starts",
        num_parameters, FormatBytes(bytes),
        FormatBytes(static_cast<double>(available)));
  }
  return Status();
}

}  // namespace lm
}  // namespace kelvane
