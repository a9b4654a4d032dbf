#ifndef KELVANE_ANN_VARIANCE_PREDICTOR_H_
#define KELVANE_ANN_VARIANCE_PREDICTOR_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ann/network.h"
#include "parallel/thread_pool.h"

namespace kelvane {
namespace ann {

// The variance of each prediction that comes from the weights' uncertainty
// (the delta method): gᵀ C g with g the gradient of an output with respect
// to the flat weights at the sample and C their covariance, given as a
// factor C = S + V diag(s) Vᵀ (S sparse, V a few columns; see
// lm::CovarianceFactor): O(P k) per sample, over blocks of samples on a
// thread pool. Double precision; all borrowed.
class VariancePredictor {
 public:
  using Net = Network<double, VectorTanh>;

  struct Factor {
    size_t entries = 0;  // S's, in coordinates (rows, cols, values)
    const int64_t* rows = nullptr;
    const int64_t* cols = nullptr;
    const double* values = nullptr;
    size_t rank = 0;                  // k
    const double* vectors = nullptr;  // V: P x k, row after row
    const double* weights = nullptr;  // s: k
  };

  // The factor's indices below num_parameters() (the caller checks).
  VariancePredictor(const std::vector<size_t>& layers, size_t num_outputs,
                    const double* weights, const Factor& covariance);

  size_t num_parameters() const { return network_.num_parameters(); }

  // inputs: sample after sample; variance: sample after sample, one value
  // per output.
  void Predict(const double* inputs, size_t num_samples, double* variance,
               parallel::ThreadPool* pool) const;

 private:
  Net network_;
  const double* weights_;
  Factor covariance_;
};

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_VARIANCE_PREDICTOR_H_
