// Fits layers (1, 20) to y = sinc(10 x) = sin(10 pi x) / (10 pi x) on 20,000
// evenly spaced points of [-1, 1] through the C++ training library, once per
// thread count given on the command line (default: 1 2), and prints the
// final cost, the iterations and the wall time of each run.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "ann/train_ceres.h"
#include "sinc_problem.h"

int main(int argc, char** argv) {
  std::vector<int> thread_counts;
  for (int i = 1; i < argc; ++i) thread_counts.push_back(std::atoi(argv[i]));
  if (thread_counts.empty()) thread_counts = {1, 2};

  const int kSamples = 20000;
  kelvane::ann::TrainCeresOptions base =
      kelvane::examples::SincProblem(kSamples);
  base.solver_options.max_num_iterations = 500;
  // Random steep hidden units, small output weights.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> wide(-10.0, 10.0);
  std::uniform_real_distribution<double> narrow(-0.5, 0.5);
  for (int r = 0; r < 20; ++r) base.weights.push_back(wide(rng));    // b0
  for (int r = 0; r < 20; ++r) base.weights.push_back(wide(rng));    // W0
  base.weights.push_back(0.0);                                       // b1
  for (int r = 0; r < 20; ++r) base.weights.push_back(narrow(rng));  // W1

  std::printf("layers (1, 20), %d samples, y = sinc(10 x)\n", kSamples);
  std::printf("%8s %14s %14s %11s %9s\n", "threads", "initial cost",
              "final cost", "iterations", "seconds");
  for (int threads : thread_counts) {
    kelvane::ann::TrainCeresOptions options = base;
    options.solver_options.num_threads = threads;
    kelvane::ann::TrainCeresResult result;
    const auto start = std::chrono::steady_clock::now();
    const kelvane::Status status = kelvane::ann::TrainCeres(options, &result);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    if (!status.ok()) {
      std::fprintf(stderr, "training failed: %s\n", status.message().c_str());
      return 1;
    }
    std::printf("%8d %14.6e %14.6e %11zu %9.3f\n", threads,
                result.summary.initial_cost, result.summary.final_cost,
                result.summary.iterations.size() - 1, seconds);
  }
  return 0;
}
