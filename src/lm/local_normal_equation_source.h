#ifndef KELVANE_LM_LOCAL_NORMAL_EQUATION_SOURCE_H_
#define KELVANE_LM_LOCAL_NORMAL_EQUATION_SOURCE_H_

#include <Eigen/Core>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ann/network.h"
#include "lm/loss.h"
#include "lm/normal_equation_source.h"
#include "lm/normal_equations.h"
#include "lm/scaling.h"
#include "lm/sparse_first_layer.h"
#include "parallel/cancellation.h"
#include "parallel/thread_pool.h"

namespace kelvane {
namespace lm {

// The normal equations of the network's squared (or robustly reweighted)
// residuals over samples in the caller's memory, never forming the N x P
// Jacobian: samples go through in row blocks of a size that depends only on
// P, each block's Jacobian is folded into a thread's accumulator by a
// rank-k update, and the accumulators of consecutive segments are added in
// segment order, so the sums, and everything trained from them, do not
// depend on the number of threads.
//
// With several outputs each sample has a residual, and a Jacobian row, per
// output; the rows of a block go output by output.
//
// A robust loss rho(s) (Ceres's) acts on each residual squared in the
// caller's units; each row is weighted by sqrt(rho'(s)), and F = 1/2 sum
// target_scale^2 rho(s) (F = 1/2 sum r^2 in training units without a
// loss). Sample weights multiply each sample's terms (and their squares in
// the sum of squares).
class LocalNormalEquationSource : public NormalEquationSource {
 public:
  using Net = ann::Network<double, ann::VectorTanh>;

  // All pointers are borrowed and must outlive the source. inputs: sample
  // after sample, num_inputs values each; targets likewise, num_outputs
  // each. loss: null for plain squares.
  LocalNormalEquationSource(const Net* network, const double* inputs,
                            const double* targets, size_t num_samples,
                            const Scaling* scaling, const RobustLoss* loss,
                            parallel::ThreadPool* pool);

  // Restricts the sums to the listed samples, in this order (null: all).
  void SetSubset(const size_t* indices, size_t count);
  // Per-sample weights (frequency weights: weight 2 counts a sample twice,
  // 0 drops it), borrowed, indexed like the samples; null: all 1.
  void set_sample_weights(const double* weights) { sample_weights_ = weights; }
  // Read before every block: once it says stop, Evaluate and Cost throw
  // parallel::Cancelled. Borrowed; null (the default): never.
  void set_cancellation(parallel::Cancellation* cancellation) {
    cancellation_ = cancellation;
  }

  size_t num_parameters() const override { return network_->num_parameters(); }
  void Evaluate(const double* weights, NormalEquations* out) override;
  CostSummary Cost(const double* weights) override;
  void EvaluateGradient(const double* weights, NormalEquations* out) override;
  void Product(const double* weights, const double* v, double* out) override;
  void set_curvature_stride(size_t stride) override {
    curvature_stride_ = stride;
  }
  // Where these rows sit among all the rows of a fit that sums several
  // sources (a cluster's partitions): the index of the first one, and the
  // share of the fit's weight that the rows forming JᵀJ carry (see
  // CurvatureWeights); JᵀJ is divided by it. The defaults, 0 and 0 (this
  // source's own share), hold where one source has every row.
  void set_curvature_rows(size_t first_row, double share) {
    first_row_ = first_row;
    curvature_share_ = share;
  }
  // The weight of the current rows that form JᵀJ at this stride, and that
  // of all of them.
  std::pair<double, double> CurvatureWeights(size_t stride) const;
  void set_output_weights(const std::vector<double>& weights) override {
    output_weights_ = weights;
  }
  // Whether Evaluate sums the first layer's part of JᵀJ over the inputs'
  // non-zeros (see SparseFirstLayer): by default where that pays; false
  // forms it by rank updates of whole rows.
  void set_sparse_first_layer(bool enabled);
  bool sparse_first_layer() const { return sparse_ != nullptr; }

  // Samples per block and per segment, from the parameter and output
  // counts alone.
  static size_t BlockRows(size_t num_parameters, size_t num_outputs = 1);
  // Samples whose Jacobian the matrix-free diagonal forms at once.
  static size_t GradientRows(size_t num_parameters, size_t num_outputs = 1);
  static size_t SegmentRows(size_t num_parameters, size_t num_outputs = 1);

 private:
  struct Slot {
    Net::Workspace workspace;
    Eigen::MatrixXd inputs;  // num_inputs x block
    // Output by output (outputs x block values): sample k's residual of
    // output j at j * count + k, for a block of count samples.
    Eigen::VectorXd residual;
    Eigen::VectorXd weight;  // likewise: sqrt(rho')
    // P x (outputs x block): column j * count + k is the row of sample k's
    // output j.
    Eigen::MatrixXd jacobian;
    NormalEquations sums;
    Eigen::VectorXd product;        // P: a product's partial sum
    Net::Matrix direction;          // outputs x block: J v of the block
    SparseFirstLayer::Sums sparse;  // with sparse_
    std::vector<size_t> formed;     // samples of the rows forming JᵀJ
  };
  using SlotWork = std::function<void(Slot*)>;
  using BlockWork = std::function<void(Slot*, size_t, size_t)>;

  // Every block of the current rows through block(slot, first, count), a
  // segment at a time on the pool (start(slot) before each segment), then
  // finish(slot) once per segment in segment order, whichever thread
  // summed it: sums that do not depend on the thread count.
  void InSegmentOrder(const SlotWork& start, const BlockWork& block,
                      const SlotWork& finish);
  // Residuals and the Jacobian of a block, both weighted per sample (by
  // the loss and the sample weights), into the slot; adds F and the sum of
  // squares to its sums.
  // Without first_weights, the rows of the first layer's weights are left
  // unwritten (see ann::Network::Jacobian).
  void WeightedJacobian(const double* weights, size_t first, size_t count,
                        Slot* slot, bool first_weights = true) const;

  // Adds the block's rows (after WeightedJacobian) to the slot's JᵀJ (the
  // rows that form it at this stride) and Jᵀr (all of them).
  void AddCurvature(size_t first, size_t count, size_t stride,
                    Slot* slot) const;
  // The same with sparse_: JᵀJ and the first layer's weights' part of Jᵀr
  // from the inputs' non-zeros.
  void AddSparseCurvature(size_t first, size_t count, size_t stride,
                          Slot* slot) const;
  // The samples of the block's rows that form JᵀJ at this stride, in order.
  void FormedSamples(size_t first, size_t count, size_t stride,
                     std::vector<size_t>* samples) const;

  // Scaled inputs of rows [first, first + count) of the current order into
  // the slot; returns the block's view.
  void Load(size_t first, size_t count, Slot* slot) const;
  // Forward pass, residuals and loss weights of the loaded block; adds F and
  // the sums of squares to `sums` (NormalEquations or CostSummary).
  template <typename Sums>
  void Residuals(const double* weights, size_t first, size_t count, Slot* slot,
                 Sums* sums) const;
  // The block's residuals (or weights) as a count x outputs matrix.
  static Eigen::Map<Eigen::MatrixXd> ByOutput(Eigen::VectorXd* values,
                                              size_t count, size_t outputs) {
    return Eigen::Map<Eigen::MatrixXd>(values->data(),
                                       static_cast<Eigen::Index>(count),
                                       static_cast<Eigen::Index>(outputs));
  }
  // The share of the fit's weight in the rows that form JᵀJ at this
  // stride (the one set, or else these rows' own): JᵀJ is divided by it.
  double CurvatureShare(size_t stride) const;
  // Whether the row at this position among the current ones forms JᵀJ at
  // this stride: the rows of every stride-th block of the fit, by the
  // row's index among all the fit's rows, so that neither the thread count
  // nor a split into partitions changes which.
  bool FormsCurvature(size_t position, size_t stride) const {
    return ((first_row_ + position) / block_rows_) % stride == 0;
  }
  // Moves the columns of the block's rows (count of them, from `first`)
  // that form JᵀJ at this stride to the front of its Jacobian and
  // residuals, in order; returns how many they fill.
  Eigen::Index CurvatureColumnsFirst(size_t first, size_t count, size_t stride,
                                     Slot* slot) const;
  // Jacobian rows of a block of count samples.
  Eigen::Index RowsOf(size_t count) const {
    return static_cast<Eigen::Index>(count * num_outputs_);
  }
  // Whether rows carry weights other than 1 (the loss's, the samples' or
  // the outputs').
  bool Weighted() const {
    return loss_ != nullptr || sample_weights_ != nullptr ||
           !output_weights_.empty();
  }
  void CheckCancellation() const {
    if (cancellation_ != nullptr) cancellation_->ThrowIfCancelled();
  }
  size_t sample(size_t row) const {
    return indices_ != nullptr ? indices_[row] : row;
  }

  const Net* network_;
  const double* inputs_;
  const double* targets_;
  size_t num_samples_;
  const Scaling* scaling_;
  const RobustLoss* loss_;
  parallel::ThreadPool* pool_;
  size_t num_outputs_;
  parallel::Cancellation* cancellation_ = nullptr;
  const double* sample_weights_ = nullptr;
  std::vector<double> output_weights_;  // empty: 1 each
  const size_t* indices_ = nullptr;
  size_t count_;
  size_t block_rows_;
  size_t segment_rows_;
  size_t curvature_stride_ = 1;   // see set_curvature_stride
  size_t first_row_ = 0;          // see set_curvature_rows
  double curvature_share_ = 0.0;  // likewise
  std::vector<Slot> slots_;
  std::vector<CostSummary> partial_;
  std::unique_ptr<SparseFirstLayer> sparse_;  // null: rank updates only
  SparseFirstLayer::Sums sparse_total_;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_LOCAL_NORMAL_EQUATION_SOURCE_H_
