#ifndef KELVANE_EXAMPLES_SINC_PROBLEM_H_
#define KELVANE_EXAMPLES_SINC_PROBLEM_H_

#include <cmath>

#include "ann/train_ceres.h"

namespace kelvane {
namespace examples {

// The curve-fitting problem of the examples and benchmarks: layers (1, 20)
// fitted to y = sinc(10 x) = sin(10 pi x) / (10 pi x) on `samples` evenly
// spaced points of [-1, 1], without input normalisation. Weights are left to
// the caller.
inline ann::TrainCeresOptions SincProblem(int samples = 20000) {
  constexpr double kPi = 3.14159265358979323846;
  ann::TrainCeresOptions options;
  options.layers = {1, 20};
  options.normalization = 0;
  for (int k = 0; k < samples; ++k) {
    const double x = -1.0 + 2.0 * k / (samples - 1);
    const double t = 10.0 * x;
    options.inputs.push_back(x);
    options.targets.push_back(t == 0.0 ? 1.0 : std::sin(kPi * t) / (kPi * t));
  }
  return options;
}

}  // namespace examples
}  // namespace kelvane

#endif  // KELVANE_EXAMPLES_SINC_PROBLEM_H_
