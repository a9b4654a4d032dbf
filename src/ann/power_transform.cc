/*
 * Transforms row-major samples in place, a power transform per input, visiting in each row only
 * the inputs that have a lambda.
 */
#include "ann/power_transform.h"

#include <cmath>
#include <vector>

namespace kelvane {
namespace ann {

double YeoJohnson(double x, double lambda) {
  if (x >= 0.0) {
    const double log = std::log1p(x);
    return lambda == 0.0 ? log : std::expm1(lambda * log) / lambda;
  }
  const double log = std::log1p(-x);
  const double power = 2.0 - lambda;
  return power == 0.0 ? -log : -std::expm1(power * log) / power;
}

size_t YeoJohnsonRows(const double* lambdas, size_t num_inputs, double* rows,
                      size_t count) {
  // The transformed inputs once, so that the untransformed cost nothing.
  std::vector<size_t> inputs;
  for (size_t i = 0; i < num_inputs; ++i) {
    if (!std::isnan(lambdas[i])) inputs.push_back(i);
  }
  for (size_t k = 0; k < count; ++k) {
    double* row = rows + k * num_inputs;
    for (const size_t i : inputs) {
      row[i] = YeoJohnson(row[i], lambdas[i]);
      // The bad result is already stored, so on this return earlier values are transformed and
      // later ones still raw; a second call on the same buffer would transform the earlier ones
      // twice.
      if (!std::isfinite(row[i])) return k * num_inputs + i;
    }
  }
  return count * num_inputs;
}

}  // namespace ann
}  // namespace kelvane
