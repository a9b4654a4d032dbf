#ifndef KELVANE_ANN_VARIANCE_PREDICTOR_H_
#define KELVANE_ANN_VARIANCE_PREDICTOR_H_

#include <cstddef>
#include <vector>

#include "ann/network.h"
#include "parallel/thread_pool.h"

namespace kelvane {
namespace ann {

// The variance of each prediction that comes from the weights' uncertainty
// (the delta method): gᵀ C g with g the gradient of an output with respect
// to the flat weights at the sample and C their covariance, over blocks of
// samples on a thread pool. Double precision; all borrowed.
class VariancePredictor {
 public:
  using Net = Network<double, VectorTanh>;

  // covariance: P x P, symmetric.
  VariancePredictor(const std::vector<size_t>& layers, size_t num_outputs,
                    const double* weights, const double* covariance);

  size_t num_parameters() const { return network_.num_parameters(); }

  // inputs: sample after sample; variance: sample after sample, one value
  // per output.
  void Predict(const double* inputs, size_t num_samples, double* variance,
               parallel::ThreadPool* pool) const;

 private:
  Net network_;
  const double* weights_;
  const double* covariance_;
};

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_VARIANCE_PREDICTOR_H_
