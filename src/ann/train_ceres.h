#ifndef KELVANE_ANN_TRAIN_CERES_H_
#define KELVANE_ANN_TRAIN_CERES_H_

#include <ceres/iteration_callback.h>
#include <ceres/loss_function.h>
#include <ceres/solver.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"
#include "parallel/thread_limits.h"

namespace kelvane {
namespace ann {

// More solver threads than this are refused: each thread adds 8 chunks, and
// far more threads than any machine runs only exhausts memory and the
// system's thread limit.
inline constexpr int kMaxThreads = parallel::kMaxThreads;

struct TrainCeresOptions {
  // Ceres's defaults with the dense QR linear solver fixed, so that a Ceres
  // build with or without sparse libraries behaves the same.
  TrainCeresOptions();

  ceres::Solver::Options solver_options;
  // Called after every solver iteration; returning false ends the run.
  std::function<bool(const ceres::IterationSummary&)> callback;
  // Robust loss on each chunk's sum of squared residuals; null for plain
  // least squares. Once TrainCeres has built its problem, the problem owns it
  // (the pointer then dangles). A failure status leaves it untouched. If
  // TrainCeres throws, it has been released either way.
  ceres::LossFunction* loss_function = nullptr;
  // Number of inputs, then hidden widths; the linear output is implied.
  std::vector<size_t> layers;
  // Input i of sample s at s * layers[0] + i.
  std::vector<double> inputs;
  // One per sample.
  std::vector<double> targets;
  // Initial flat weight vector.
  std::vector<double> weights;
  // 1: Gaussian, 2: MinMax11, anything else: none.
  int normalization = 1;
};

struct TrainCeresResult {
  // Solved weights, for raw (not normalised) inputs.
  std::vector<double> weights;
  ceres::Solver::Summary summary;
};

// Fits options.weights to the samples by non-linear least squares. Returns a
// failure status for invalid options (result untouched); solver problems are
// reported in result->summary with an OK status.
Status TrainCeres(const TrainCeresOptions& options, TrainCeresResult* result);

// One progress line for an iteration, without a line break.
std::string ToString(const ceres::IterationSummary& summary);

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_TRAIN_CERES_H_
