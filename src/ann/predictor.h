#ifndef KELVANE_ANN_PREDICTOR_H_
#define KELVANE_ANN_PREDICTOR_H_

#include <cstddef>
#include <type_traits>
#include <vector>

#include "ann/network.h"

namespace kelvane {
namespace ann {

// The fast evaluation path: the network core with the vectorised tanh over
// blocks of samples. Weights and samples are read in place. A small batch
// runs on the calling thread with buffers kept from its last call; a large
// one is spread over the process's shared thread pool.
template <typename T>
class Predictor {
 public:
  using Net = Network<T, VectorTanh>;

  // Below this many floating-point operations a batch is not worth waking
  // other threads for (a hand-off to threads asleep costs tens of
  // microseconds; to threads still spinning from the last call, a few). The
  // double network's 1-ulp tanh costs as much as a few dozen multiply-adds, so
  // its batches are worth sharing sooner.
  static constexpr double kParallelFlops =
      std::is_same_v<T, double> ? 1e6 : 4e6;

  // weights: the flat vector (num_parameters() values), borrowed.
  Predictor(const std::vector<size_t>& layers, const T* weights,
            size_t num_outputs = 1);

  size_t num_parameters() const { return network_.num_parameters(); }
  // Floating-point operations per sample (multiply-adds count two).
  double flops_per_sample() const;
  // For tests: the work from which more than one thread is used.
  void set_parallel_flops(double flops) { parallel_flops_ = flops; }

  // inputs: sample after sample, layers[0] values each (float or double);
  // out: sample after sample, num_outputs values each; threads: the most
  // to use (0: every CPU the process may run on). Inputs are checked block by
  // block as they are read: false, with *bad the index of the first value that
  // is NaN or infinite, if any is (the outputs are then unspecified).
  template <typename S>
  bool Predict(const S* inputs, size_t num_samples, T* out, int threads,
               size_t* bad) const;

 private:
  // Per-thread buffers of a block.
  struct Slot {
    typename Net::Workspace workspace;
    typename Net::Matrix converted;
  };
  template <typename S>
  bool Block(const S* inputs, size_t first, size_t count, T* out, Slot* slot,
             size_t* bad) const;

  Net network_;
  const T* weights_;
  double parallel_flops_ = kParallelFlops;
};

extern template class Predictor<double>;
extern template class Predictor<float>;

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_PREDICTOR_H_
