/*
 * Evaluates a network over many samples by cutting them into blocks of at most 512, each run as
 * one matrix with a column per sample. Predict chooses the calling thread or the shared pool from
 * the thread limit, the block count and the estimated work. Both routes go through Block, which
 * checks the inputs, converts them if their type differs, runs the network and copies the last
 * activations out. Blocks write disjoint ranges of the output, so pool tasks need to agree only on
 * the lowest bad index.
 */
#include "ann/predictor.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <type_traits>

#include "common/all_finite.h"
#include "common/checked_math.h"
#include "parallel/shared_pool.h"

namespace kelvane {
namespace ann {
namespace {

// Samples per task: large enough for whole-matrix products to run at full
// speed, small enough that a layer's activations stay in cache.
constexpr size_t kBlockSamples = 512;

// Buffers above this size are not kept between calls.
constexpr size_t kKeepBytes = size_t{8} << 20;

template <typename Slot>
size_t Bytes(const Slot& slot) {
  size_t values = static_cast<size_t>(slot.converted.size());
  for (const auto& a : slot.workspace.activations) {
    values += static_cast<size_t>(a.size());
  }
  // sizeof does not evaluate its operand, so an empty matrix is not read here.
  return values * sizeof(slot.converted(0, 0));
}

// Lowers *target to value (the first bad index over all blocks).
void LowerTo(std::atomic<size_t>* target, size_t value) {
  // A failed exchange reloads seen, so the loop ends once value is stored or another thread has
  // put an equal or lower index there.
  size_t seen = target->load(std::memory_order_relaxed);
  while (value < seen && !target->compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

template <typename T>
Predictor<T>::Predictor(const std::vector<size_t>& layers, const T* weights,
                        size_t num_outputs)
    : network_(layers, num_outputs), weights_(weights) {}

template <typename T>
double Predictor<T>::flops_per_sample() const {
  double flops = 0.0;
  for (size_t t = 0; t < network_.num_transitions(); ++t) {
    // A transition of 4 rows and 3 columns counts 2 * 4 * (3 + 1) = 32; activation functions are
    // not counted.
    flops += 2.0 * static_cast<double>(network_.rows(t)) *
             static_cast<double>(network_.cols(t) + 1);
  }
  return flops;
}

template <typename T>
template <typename S>
bool Predictor<T>::Block(const S* inputs, size_t first, size_t count, T* out,
                         Slot* slot, size_t* bad) const {
  using Matrix = typename Net::Matrix;
  const size_t n = network_.num_inputs();
  const S* source = inputs + first * n;
  size_t where = 0;
  // Checked before the network runs, so a bad block writes no outputs. The position is relative to
  // the block: with n = 3, first = 512 and where = 4, *bad is 1540, input 1 of sample 513.
  if (!AllFinite(source, count * n, &where)) {
    *bad = first * n + where;
    return false;
  }
  const auto rows = static_cast<Eigen::Index>(n);
  const auto cols = static_cast<Eigen::Index>(count);
  // Matching types let the network read the caller's memory directly; otherwise the block is cast
  // into the slot's own matrix.
  if constexpr (std::is_same_v<S, T>) {
    network_.Serve(weights_, Eigen::Map<const Matrix>(source, rows, cols),
                   &slot->workspace);
  } else {
    slot->converted =
        Eigen::Map<const Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>>(
            source, rows, cols)
            .template cast<T>();
    network_.Serve(weights_, slot->converted, &slot->workspace);
  }
  // One column per sample: the block's outputs are sample after sample.
  const Matrix& output = slot->workspace.activations.back();
  const size_t m = network_.num_outputs();
  std::copy_n(output.data(), count * m, out + first * m);
  return true;
}

template <typename T>
template <typename S>
bool Predictor<T>::Predict(const S* inputs, size_t num_samples, T* out,
                           int threads, size_t* bad) const {
  ToIndexOrThrow(MulOrThrow(network_.num_inputs(), kBlockSamples));
  // Rounds up: 1000 samples make two blocks, of 512 and 488. No samples make none, and the call
  // succeeds.
  const size_t blocks = (num_samples + kBlockSamples - 1) / kBlockSamples;
  const double work = flops_per_sample() * static_cast<double>(num_samples);
  if (threads == 1 || blocks <= 1 || work < parallel_flops_) {
    // The calling thread, with its buffers of the last call.
    thread_local Slot slot;
    bool ok = true;
    // Blocks run in order and stop at the first failure, so *bad is the lowest bad index.
    for (size_t block = 0; ok && block < blocks; ++block) {
      const size_t first = block * kBlockSamples;
      ok = Block(inputs, first, std::min(kBlockSamples, num_samples - first),
                 out, &slot, bad);
    }
    if (Bytes(slot) > kKeepBytes) slot = Slot();
    return ok;
  }
  if (threads == 0) threads = parallel::UsableThreads();
  parallel::PoolLease lease(threads);
  // One slot per thread, so slot_index must stay below threads.
  std::vector<Slot> slots(static_cast<size_t>(threads));
  std::atomic<size_t> first_bad{std::numeric_limits<size_t>::max()};
  lease.get()->ParallelFor(blocks, [&](size_t block, int slot_index) {
    // Blocks starting before the lowest bad index found so far still run, as they may hold a lower
    // one; the reported index therefore does not depend on scheduling. A stale read costs only a
    // needless block.
    const size_t first = block * kBlockSamples;
    // Blocks after a bad value need not run.
    if (first * network_.num_inputs() >
        first_bad.load(std::memory_order_relaxed)) {
      return;
    }
    size_t where = 0;
    if (!Block(inputs, first, std::min(kBlockSamples, num_samples - first), out,
               &slots[static_cast<size_t>(slot_index)], &where)) {
      LowerTo(&first_bad, where);
    }
  });
  *bad = first_bad.load();
  // The maximum means no bad value was found. Success stores it in *bad here, while the
  // single-thread route leaves *bad alone.
  return *bad == std::numeric_limits<size_t>::max();
}

template class Predictor<double>;
template class Predictor<float>;
// Instantiating the class does not instantiate its member templates, so each pair of input and
// network type is listed.
template bool Predictor<double>::Predict(const double*, size_t, double*, int,
                                         size_t*) const;
template bool Predictor<double>::Predict(const float*, size_t, double*, int,
                                         size_t*) const;
template bool Predictor<float>::Predict(const double*, size_t, float*, int,
                                        size_t*) const;
template bool Predictor<float>::Predict(const float*, size_t, float*, int,
                                        size_t*) const;

}  // namespace ann
}  // namespace kelvane
