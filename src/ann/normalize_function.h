#ifndef KELVANE_ANN_NORMALIZE_FUNCTION_H_
#define KELVANE_ANN_NORMALIZE_FUNCTION_H_

#include <cstddef>

#include "ann/generic_evaluator.h"

namespace kelvane {
namespace ann {

// The affine map x -> x * scale + offset of one network input. The samples
// of an input are addressed as data[k * stride], k = 0 .. count - 1.
class NormalizeFunction {
 public:
  double scale = 1.0;
  double offset = 0.0;

  // Maps the input to mean 0 and (sample) standard deviation 1. An input
  // without spread (constant, or a single sample) is only centred.
  static NormalizeFunction Gaussian(const double* data, size_t count,
                                    size_t stride);
  // The same map from statistics gathered elsewhere: the mean and the sample
  // variance of `count` values.
  static NormalizeFunction Gaussian(double mean, double sample_variance,
                                    size_t count);
  // Maps the smallest value to -1 and the largest to +1. count must be at
  // least 1. An input without a finite, non-zero range is only centred.
  static NormalizeFunction MinMax11(const double* data, size_t count,
                                    size_t stride);

  // Normalises the addressed values in place.
  void Evaluate(double* data, size_t count, size_t stride) const;

  // Folds the map into the first layer of a network fitted on normalised
  // inputs, so that it takes raw values of input `input`.
  void Apply(size_t input, GenericEvaluator<double>* net) const;
};

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_NORMALIZE_FUNCTION_H_
