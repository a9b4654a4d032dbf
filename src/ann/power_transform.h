#ifndef KELVANE_ANN_POWER_TRANSFORM_H_
#define KELVANE_ANN_POWER_TRANSFORM_H_

#include <cstddef>

namespace kelvane {
namespace ann {

// Yeo-Johnson's power transform of one value: ((1 + x)^λ - 1) / λ for
// x >= 0 (log(1 + x) at λ = 0), -((1 - x)^(2 - λ) - 1) / (2 - λ) below
// (-log(1 - x) at λ = 2); through expm1 and log1p, exact near 0.
double YeoJohnson(double x, double lambda);

// Each of `count` rows of `num_inputs` values transformed in place, input i
// by lambdas[i], or left as it is where that is NaN. Stops at the first
// transformed input that is, or becomes, NaN or infinite and returns its
// index (row * num_inputs + input); count * num_inputs when none is.
size_t YeoJohnsonRows(const double* lambdas, size_t num_inputs, double* rows,
                      size_t count);

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_POWER_TRANSFORM_H_
