/*
 * Evaluates the quadratic form gᵀ C g block by block on the pool. In each block one forward pass
 * serves every output; each output then gets its own Jacobian pass, whose gradients go through the
 * sparse and the low-rank part of C, and the two results are added. Workers share the read-only
 * weights and factor but keep separate buffers.
 */
#include "ann/variance_predictor.h"

#include <algorithm>

#include "common/checked_math.h"

namespace kelvane {
namespace ann {
namespace {

// Samples per task: a block's gradients (P x block) stay within a few MB.
size_t BlockSamples(size_t num_parameters) {
  // With 1000 parameters a block has 262 samples; 100 parameters give 2621, cut to 512, and 100000
  // give 2, raised to 8. The inner max avoids a division by zero.
  return std::clamp<size_t>(262144 / std::max<size_t>(num_parameters, 1), 8,
                            512);
}

// gᵀ S g over S's entries.
double SparseQuadratic(const VariancePredictor::Factor& factor,
                       const Eigen::Ref<const Eigen::VectorXd>& g) {
  // Each entry counts once, so a symmetric off-diagonal pair must be listed as both (r, c) and (c,
  // r).
  double sum = 0.0;
  for (size_t e = 0; e < factor.entries; ++e) {
    sum += factor.values[e] * g(factor.rows[e]) * g(factor.cols[e]);
  }
  return sum;
}

}  // namespace

VariancePredictor::VariancePredictor(const std::vector<size_t>& layers,
                                     size_t num_outputs, const double* weights,
                                     const Factor& covariance)
    : network_(layers, num_outputs),
      weights_(weights),
      covariance_(covariance) {}

void VariancePredictor::Predict(const double* inputs, size_t num_samples,
                                double* variance,
                                parallel::ThreadPool* pool) const {
  // Buffers of one worker, reused from block to block.
  struct Slot {
    Net::Workspace workspace;
    Eigen::MatrixXd gradients;  // P x block: column k is sample k's
    Eigen::MatrixXd product;    // Vᵀ times the gradients
  };
  const size_t p = network_.num_parameters();
  const auto pi = ToIndexOrThrow(p);
  const auto rows = ToIndexOrThrow(network_.num_inputs());
  const size_t block_samples = BlockSamples(p);
  // V lies row after row, which a column-major map reads as Vᵀ (k x P) without a copy.
  const Eigen::Map<const Eigen::MatrixXd> vt(
      covariance_.vectors, ToIndexOrThrow(covariance_.rank), pi);
  const Eigen::Map<const Eigen::VectorXd> signs(
      covariance_.weights, ToIndexOrThrow(covariance_.rank));
  std::vector<Slot> slots(static_cast<size_t>(pool->size()));
  // Rounded up: 1000 samples in blocks of 262 make 4 blocks, the last with 214.
  const size_t blocks = (num_samples + block_samples - 1) / block_samples;
  pool->ParallelFor(blocks, [&](size_t block, int slot_index) {
    Slot& slot = slots[static_cast<size_t>(slot_index)];
    const size_t first = block * block_samples;
    const auto cols =
        static_cast<Eigen::Index>(std::min(block_samples, num_samples - first));
    const Eigen::Map<const Eigen::MatrixXd> x(
        inputs + first * network_.num_inputs(), rows, cols);
    slot.gradients.resize(pi, cols);
    network_.Forward(weights_, x, &slot.workspace);
    const size_t m = network_.num_outputs();
    for (size_t j = 0; j < m; ++j) {
      network_.Jacobian(weights_, x, &slot.workspace, slot.gradients.data(), pi,
                        j);
      slot.product.noalias() = vt * slot.gradients;
      for (Eigen::Index k = 0; k < cols; ++k) {
        // The low-rank part is the sum of s_i (v_i · g)², so no k x k matrix is formed. Blocks
        // write disjoint ranges of variance and need no lock.
        variance[(first + static_cast<size_t>(k)) * m + j] =
            SparseQuadratic(covariance_, slot.gradients.col(k)) +
            signs.dot(slot.product.col(k).cwiseAbs2());
      }
    }
  });
}

}  // namespace ann
}  // namespace kelvane
