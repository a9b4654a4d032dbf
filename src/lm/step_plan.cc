#include "lm/step_plan.h"

#include <algorithm>

#include "ann/layout.h"
#include "common/available_memory.h"
#include "lm/local_normal_equation_source.h"
#include "lm/train_lm.h"

namespace kelvane {
namespace lm {
namespace {

// The cost model of PredictStepCost, measured here (bench/RESULTS.md): in
// flops per second per thread, rank updates of JᵀJ and its Cholesky
// factorisation; in samples·weights per second per thread, a product with
// JᵀJ (a forward-mode and a back-propagation pass); the products a
// truncated conjugate-gradient step takes; and how many matrix-free steps
// do the work of a dense one.
constexpr double kRankUpdateRate = 1.5e10;
constexpr double kFactorRate = 1e10;
constexpr double kProductRate = 7e8;
constexpr double kProductsPerStep = 60.0;
constexpr double kMatrixFreeSteps = 2.0;

// Seconds per step, from the rates measured here: forming JᵀJ by rank
// updates and factoring it (about two trials per step); or one pass over
// the samples per product (about kProductsPerStep of them).
double DenseSeconds(double n, double p, int threads) {
  return n * p * p / (kRankUpdateRate * threads) +
         2.0 * p * p * p / 3.0 / kFactorRate;
}

double MatrixFreeSeconds(double n, double p, int threads) {
  return (1.0 + kProductsPerStep) * n * p / (kProductRate * threads);
}

}  // namespace

StartPlan PlanStarts(const TrainLMOptions& options, bool external) {
  const size_t starts = options.weights.empty() ? options.num_starts : 1;
  const auto threads = static_cast<size_t>(options.num_threads);
  const size_t runners = external ? 1 : std::min(starts, threads);
  return {starts, runners, static_cast<int>(threads / runners)};
}

StepCost PredictStepCost(double num_samples, size_t num_parameters, int threads,
                         size_t available_memory) {
  const double p = static_cast<double>(num_parameters);
  const double n = std::max(num_samples, 1.0);
  const double dense = DenseSeconds(n, p, threads);
  const double matrix_free = MatrixFreeSeconds(n, p, threads);
  // Truncated solves make less progress per step: dense unless
  // kMatrixFreeSteps of them still cost less.
  const double dense_bytes = (static_cast<double>(threads) + 2.0) * p * p * 8.0;
  const bool fits = available_memory == 0 ||
                    dense_bytes <= 0.5 * static_cast<double>(available_memory);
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
  // Each output of a sample is a residual row of its own.
  const double rows = num_samples * static_cast<double>(options.num_outputs);
  switch (options.linear_solver) {
    case LinearSolver::kDense:
      return {LinearSolver::kDense,
              DenseSeconds(std::max(rows, 1.0), static_cast<double>(p),
                           plan.threads_each)};
    case LinearSolver::kConjugateGradient:
      return {LinearSolver::kConjugateGradient,
              MatrixFreeSeconds(std::max(rows, 1.0), static_cast<double>(p),
                                plan.threads_each)};
    case LinearSolver::kAuto:
      break;
  }
  return PredictStepCost(rows, p, plan.threads_each,
                         AvailableMemory() / plan.runners);
}

// With formed normal equations its P x P matrices, per running start one
// accumulator per pool thread and the step's two (the answer of an
// external source and its copy instead of the accumulators); matrix-free,
// a few P-vectors and a block of the Jacobian per thread.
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
        LocalNormalEquationSource::BlockRows(num_parameters, m) * m);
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
