#include "ann/predictor.h"

#include <algorithm>
#include <type_traits>

#include "common/checked_math.h"

namespace kelvane {
namespace ann {
namespace {

// Samples per task: large enough for whole-matrix products to run at full
// speed, small enough that a layer's activations stay in cache.
constexpr size_t kBlockSamples = 512;

}  // namespace

template <typename T>
Predictor<T>::Predictor(const std::vector<size_t>& layers, const T* weights,
                        size_t num_outputs)
    : network_(layers, num_outputs), weights_(weights) {}

template <typename T>
template <typename S>
void Predictor<T>::Predict(const S* inputs, size_t num_samples, T* out,
                           parallel::ThreadPool* pool) const {
  using Matrix = typename Net::Matrix;
  struct Slot {
    typename Net::Workspace workspace;
    Matrix converted;
  };
  const size_t n = network_.num_inputs();
  const auto rows = ToIndexOrThrow(n);
  ToIndexOrThrow(MulOrThrow(n, kBlockSamples));
  std::vector<Slot> slots(static_cast<size_t>(pool->size()));
  const size_t blocks = (num_samples + kBlockSamples - 1) / kBlockSamples;
  pool->ParallelFor(blocks, [&](size_t block, int slot_index) {
    Slot& slot = slots[static_cast<size_t>(slot_index)];
    const size_t first = block * kBlockSamples;
    const size_t count = std::min(kBlockSamples, num_samples - first);
    const auto cols = static_cast<Eigen::Index>(count);
    const S* source = inputs + first * n;
    if constexpr (std::is_same_v<S, T>) {
      network_.Forward(weights_, Eigen::Map<const Matrix>(source, rows, cols),
                       &slot.workspace);
    } else {
      slot.converted =
          Eigen::Map<const Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>>(
              source, rows, cols)
              .template cast<T>();
      network_.Forward(weights_, slot.converted, &slot.workspace);
    }
    // One column per sample: the block's outputs are sample after sample.
    const Matrix& output = slot.workspace.activations.back();
    const size_t m = network_.num_outputs();
    std::copy_n(output.data(), count * m, out + first * m);
  });
}

template class Predictor<double>;
template class Predictor<float>;
template void Predictor<double>::Predict(const double*, size_t, double*,
                                         parallel::ThreadPool*) const;
template void Predictor<double>::Predict(const float*, size_t, double*,
                                         parallel::ThreadPool*) const;
template void Predictor<float>::Predict(const double*, size_t, float*,
                                        parallel::ThreadPool*) const;
template void Predictor<float>::Predict(const float*, size_t, float*,
                                        parallel::ThreadPool*) const;

}  // namespace ann
}  // namespace kelvane
