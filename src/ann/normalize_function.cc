#include "ann/normalize_function.h"

#include <cmath>

namespace kelvane {
namespace ann {
namespace {

// x * (1 / spread) - centre / spread, or, when the spread cannot scale
// (zero, not finite, or its reciprocal overflows), x - centre: scaling would
// turn the input into infinities or NaN, and the folded weights with it.
NormalizeFunction ScaleAndCentre(double centre, double spread) {
  NormalizeFunction function;
  const double scale = 1.0 / spread;
  if (spread > 0.0 && std::isfinite(spread) && std::isfinite(scale)) {
    function.scale = scale;
    function.offset = -centre / spread;
  } else {
    function.offset = -centre;
  }
  return function;
}

}  // namespace

NormalizeFunction NormalizeFunction::Gaussian(const double* data, size_t count,
                                              size_t stride) {
  // Each term is divided before it is added, in sample order.
  double mean = 0.0;
  for (size_t k = 0; k < count; ++k) {
    mean += data[k * stride] / static_cast<double>(count);
  }
  double variance = 0.0;
  if (count > 1) {
    for (size_t k = 0; k < count; ++k) {
      const double deviation = data[k * stride] - mean;
      variance += deviation * deviation / static_cast<double>(count - 1);
    }
  }
  return Gaussian(mean, variance, count);
}

NormalizeFunction NormalizeFunction::Gaussian(double mean,
                                              double sample_variance,
                                              size_t count) {
  // A single sample has no sample variance.
  if (count < 2) return ScaleAndCentre(mean, 0.0);
  return ScaleAndCentre(mean, std::sqrt(sample_variance));
}

NormalizeFunction NormalizeFunction::MinMax11(const double* data, size_t count,
                                              size_t stride) {
  double smallest = data[0];
  double largest = data[0];
  for (size_t k = 0; k < count; ++k) {
    const double x = data[k * stride];
    if (x < smallest) smallest = x;
    if (x > largest) largest = x;
  }
  const double range = largest - smallest;
  const double scale = -2.0 / (smallest - largest);
  if (range > 0.0 && std::isfinite(range) && std::isfinite(scale)) {
    NormalizeFunction function;
    function.scale = scale;
    function.offset = (smallest + largest) / (smallest - largest);
    return function;
  }
  return ScaleAndCentre(smallest / 2 + largest / 2, 0.0);
}

void NormalizeFunction::Evaluate(double* data, size_t count,
                                 size_t stride) const {
  for (size_t k = 0; k < count; ++k) {
    data[k * stride] = data[k * stride] * scale + offset;
  }
}

void NormalizeFunction::Apply(size_t input,
                              GenericEvaluator<double>* net) const {
  auto& weights = net->weights_[0];
  auto& biases = net->biases_[0];
  const auto column = static_cast<Eigen::Index>(input);
  // The bias uses the column before it is scaled.
  biases += weights.col(column) * offset;
  weights.col(column) *= scale;
}

}  // namespace ann
}  // namespace kelvane
