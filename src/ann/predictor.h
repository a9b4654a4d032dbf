#ifndef KELVANE_ANN_PREDICTOR_H_
#define KELVANE_ANN_PREDICTOR_H_

#include <cstddef>
#include <vector>

#include "ann/network.h"
#include "parallel/thread_pool.h"

namespace kelvane {
namespace ann {

// The fast evaluation path: the network core with the vectorised tanh over
// blocks of samples, spread over a thread pool. Weights and samples are
// read in place.
template <typename T>
class Predictor {
 public:
  using Net = Network<T, VectorTanh>;

  // weights: the flat vector (num_parameters() values), borrowed.
  Predictor(const std::vector<size_t>& layers, const T* weights,
            size_t num_outputs = 1);

  size_t num_parameters() const { return network_.num_parameters(); }

  // inputs: sample after sample, layers[0] values each (float or double);
  // out: sample after sample, num_outputs values each.
  template <typename S>
  void Predict(const S* inputs, size_t num_samples, T* out,
               parallel::ThreadPool* pool) const;

 private:
  Net network_;
  const T* weights_;
};

extern template class Predictor<double>;
extern template class Predictor<float>;

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_PREDICTOR_H_
