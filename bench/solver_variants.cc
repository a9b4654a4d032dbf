// What the fixed solver settings cost: the sinc(10 x) problem of the
// benchmarks (layers (1, 20), 20,000 points) trained through TrainCeres with
// ann_train's settings and with other linear solvers and trust-region
// settings that the C++ options record allows. Prints a Markdown table.
//
// Usage: solver_variants [budget_seconds [initial_weights_file]]
// The file holds the 61 initial weights, whitespace-separated; without it
// a fixed start with the hidden units' kinks spread over [-1, 1] is used.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ann/train_ceres.h"
#include "sinc_problem.h"

namespace {

// Mean squared error that counts as reached. The table's header spells out 1e-6, so the two must
// change together.
constexpr double kTarget = 1e-6;

// One table row. main fills these by position, so the order of the fields matters.
struct Variant {
  std::string name;
  ceres::LinearSolverType solver;
  ceres::DenseLinearAlgebraLibraryType library;
  bool nonmonotonic;
  double initial_radius;
  bool jacobi_scaling;
};

}  // namespace

int main(int argc, char** argv) {
  // Seconds per variant, not for the whole run. atof turns text that is not a number into 0, and
  // the callback then returns false at its first call.
  const double budget = argc > 1 ? std::atof(argv[1]) : 30.0;
  const int kSamples = 20000;
  kelvane::ann::TrainCeresOptions base =
      kelvane::examples::SincProblem(kSamples);
  // High enough that the callback's time budget, not this limit, is what cuts a long run short.
  base.solver_options.max_num_iterations = 1000000;
  // Kinks spread evenly over [-1, 1], alternating slopes, small outputs.
  for (int r = 0; r < 20; ++r) {
    // Every third unit slopes downwards. A unit's tanh argument slope * x + bias is zero at x =
    // -bias / slope, so unit 0 (slope -20, bias -20) has its kink at -1 and unit 19 (slope 20,
    // bias -20) at 1.
    const double slope = (r % 3 == 0 ? -20.0 : 20.0);
    base.weights.push_back(-slope * (-1.0 + 2.0 * r / 19.0));
  }
  // The flat vector wants all the biases before the weights, hence a second loop. Its slope rule
  // must match the one above, or the kinks move.
  for (int r = 0; r < 20; ++r)
    base.weights.push_back(r % 3 == 0 ? -20.0 : 20.0);
  base.weights.push_back(0.0);
  // Varied signs and sizes without a random generator; unit 0 starts at exactly 0.
  for (int r = 0; r < 20; ++r) base.weights.push_back(0.05 * std::sin(r));
  if (argc > 2) {
    std::ifstream file(argv[2]);
    std::vector<double> weights;
    // Reading stops at the end or at the first token that is not a number, so an unreadable or
    // malformed file shows up as a wrong count below.
    for (double w; file >> w;) weights.push_back(w);
    if (weights.size() != base.weights.size()) {
      std::fprintf(stderr, "%s: expected %zu weights\n", argv[2],
                   base.weights.size());
      return 1;
    }
    base.weights = weights;
  }

  const std::vector<Variant> variants = {
      {"ann_train's: dense QR (Eigen), non-monotonic, radius 1e4",
       ceres::DENSE_QR, ceres::EIGEN, true, 1e4, true},
      {"dense QR (LAPACK)", ceres::DENSE_QR, ceres::LAPACK, true, 1e4, true},
      {"normal equations, Cholesky (Eigen)", ceres::DENSE_NORMAL_CHOLESKY,
       ceres::EIGEN, true, 1e4, true},
      {"normal equations, Cholesky (LAPACK)", ceres::DENSE_NORMAL_CHOLESKY,
       ceres::LAPACK, true, 1e4, true},
      {"Cholesky (Eigen), monotonic", ceres::DENSE_NORMAL_CHOLESKY,
       ceres::EIGEN, false, 1e4, true},
      {"Cholesky (Eigen), radius 1e2", ceres::DENSE_NORMAL_CHOLESKY,
       ceres::EIGEN, true, 1e2, true},
      {"Cholesky (Eigen), radius 1e3, no Jacobi scaling",
       ceres::DENSE_NORMAL_CHOLESKY, ceres::EIGEN, true, 1e3, false},
      {"dense QR (Eigen), radius 1e3, no Jacobi scaling", ceres::DENSE_QR,
       ceres::EIGEN, true, 1e3, false},
  };

  std::printf(
      "| settings (1 thread) | ms / iteration | linear solver share "
      "| iterations to MSE 1e-6 | time to MSE 1e-6 (s) | final MSE "
      "| iterations |\n|---|---|---|---|---|---|---|\n");
  for (const Variant& v : variants) {
    // A fresh copy, so each variant starts from the same weights and data.
    kelvane::ann::TrainCeresOptions options = base;
    options.solver_options.linear_solver_type = v.solver;
    options.solver_options.dense_linear_algebra_library_type = v.library;
    options.solver_options.use_nonmonotonic_steps = v.nonmonotonic;
    options.solver_options.initial_trust_region_radius = v.initial_radius;
    options.solver_options.jacobi_scaling = v.jacobi_scaling;
    // Time to target counts from here, setup included, while the time per iteration further down
    // uses Ceres's own minimizer time.
    const auto start = std::chrono::steady_clock::now();
    double reached = -1.0;
    int reached_at = -1;
    double final_mse = 0.0;
    options.callback = [&](const ceres::IterationSummary& s) {
      const double t = std::chrono::duration<double>(
                           std::chrono::steady_clock::now() - start)
                           .count();
      // Ceres's cost is half the sum of squares: a cost of 0.01 gives 2 * 0.01 / 20000 = 1e-6.
      final_mse = 2.0 * s.cost / kSamples;
      // Keeps the first crossing only; non-monotonic steps may raise the error again afterwards.
      if (reached < 0 && final_mse <= kTarget) {
        reached = t;
        reached_at = s.iteration;
      }
      // Checked between iterations, so a slow iteration can overrun the budget.
      return t < budget;
    };
    kelvane::ann::TrainCeresResult result;
    const kelvane::Status status = kelvane::ann::TrainCeres(options, &result);
    if (!status.ok()) {
      std::fprintf(stderr, "%s\n", status.message().c_str());
      return 1;
    }
    const auto& summary = result.summary;
    // Ceres records the starting point as iteration 0, which is not a step.
    const int iterations = static_cast<int>(summary.iterations.size()) - 1;
    const double per_iteration =
        1e3 * summary.minimizer_time_in_seconds / std::max(iterations, 1);
    const double linear_share =
        100.0 * summary.linear_solver_time_in_seconds /
        std::max(summary.minimizer_time_in_seconds, 1e-12);
    char to_target[64] = "not reached";
    char at[32] = "–";
    if (reached >= 0) {
      std::snprintf(to_target, sizeof(to_target), "%.2f", reached);
      std::snprintf(at, sizeof(at), "%d", reached_at);
    }
    std::printf("| %s | %.1f | %.0f%% | %s | %s | %.3g | %d |\n",
                v.name.c_str(), per_iteration, linear_share, at, to_target,
                final_mse, iterations);
    // Shows each row as soon as it is done, even when the output goes to a pipe.
    std::fflush(stdout);
  }
  return 0;
}
