/*
 * Sums cost, gradient, curvature and products with JᵀJ over blocks of samples. Evaluate,
 * EvaluateGradient and Product pass InSegmentOrder callbacks that clear a thread's slot, fold a
 * block into it and add it to the result; Cost keeps a partial sum per segment instead. Within a
 * block, Residuals loads the inputs, runs the network and leaves residuals and row weights in the
 * slot, and WeightedJacobian builds the weighted rows on top of them. Block and segment bounds
 * never depend on the thread count.
 */
#include "lm/local_normal_equation_source.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "common/checked_math.h"
#include "simd/kernels.h"

namespace kelvane {
namespace lm {
namespace {

// Adding the remainder's 1 afterwards avoids the overflow of a + b - 1. For example, 1025 rows in
// blocks of 32 make 32 + 1 = 33.
size_t CeilDiv(size_t a, size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

size_t LocalNormalEquationSource::BlockRows(size_t num_parameters,
                                            size_t num_outputs) {
  // A block's Jacobian (P x outputs x samples doubles) stays near 512 KiB,
  // within the second-level cache, in multiples of 8 samples.
  const size_t rows = 65536 / std::max<size_t>(num_parameters, 1) /
                      std::max<size_t>(num_outputs, 1);
  // With one output, 100 parameters give 655 rows, rounded down to 648; 5000 parameters give 13,
  // raised to the minimum of 32.
  return std::min<size_t>(1024, std::max<size_t>(32, rows / 8 * 8));
}

size_t LocalNormalEquationSource::GradientRows(size_t num_parameters,
                                               size_t num_outputs) {
  // Without formed normal equations nothing gains from wide blocks: the
  // diagonal's Jacobian stays near 512 KiB too, down to a single sample's
  // (outputs x P values), so that memory does not grow with 32 samples'.
  const size_t rows = 65536 / std::max<size_t>(num_parameters, 1) /
                      std::max<size_t>(num_outputs, 1);
  // With 5000 parameters and one output this gives 13 rows where BlockRows gives 32. BlockRows is
  // at least 32, so the clamp's bounds are in order.
  return std::clamp<size_t>(rows, 1, BlockRows(num_parameters, num_outputs));
}

size_t LocalNormalEquationSource::SegmentRows(size_t num_parameters,
                                              size_t num_outputs) {
  // Each segment's accumulator is added once (P^2 values): with at least
  // max(P, 1024) rows behind it, that addition costs a few per cent of the
  // rank updates at most.
  const size_t block = BlockRows(num_parameters, num_outputs);
  // A whole number of blocks, so only the last block of all the rows can be short. 100 parameters
  // give 2 blocks of 648, or 1296 rows; 5000 give 157 blocks of 32, or 5024.
  return block * CeilDiv(std::max<size_t>(num_parameters, 1024), block);
}

LocalNormalEquationSource::LocalNormalEquationSource(
    const Net* network, const double* inputs, const double* targets,
    size_t num_samples, const Scaling* scaling, const RobustLoss* loss,
    parallel::ThreadPool* pool)
    : network_(network),
      inputs_(inputs),
      targets_(targets),
      num_samples_(num_samples),
      scaling_(scaling),
      loss_(loss),
      pool_(pool),
      num_outputs_(network->num_outputs()),
      count_(num_samples),
      block_rows_(BlockRows(network->num_parameters(), num_outputs_)),
      segment_rows_(SegmentRows(network->num_parameters(), num_outputs_)) {
  const size_t p = network->num_parameters();
  // The block Jacobian must be representable (the P x P accumulators of
  // formed normal equations are checked as they are allocated).
  ToIndexOrThrow(MulOrThrow(
      MulOrThrow(MulOrThrow(p, block_rows_), num_outputs_), sizeof(double)));
  // Sized before set_sparse_first_layer, which derives its number of sets of sums from slots_.
  slots_.resize(static_cast<size_t>(pool->size()));
  set_sparse_first_layer(true);
}

// The decision looks at all samples, whatever subset is set, so SetSubset need not repeat it.
void LocalNormalEquationSource::set_sparse_first_layer(bool enabled) {
  // A set of sums per thread and their total.
  sparse_ = enabled ? SparseFirstLayer::Of(*network_, inputs_, num_samples_,
                                           slots_.size() + 1)
                    : nullptr;
}

// Only the pointer is kept, so the index list must stay alive and unchanged while it is in use.
// With null indices, count is ignored.
void LocalNormalEquationSource::SetSubset(const size_t* indices, size_t count) {
  indices_ = indices;
  count_ = indices != nullptr ? count : num_samples_;
}

void LocalNormalEquationSource::Load(size_t first, size_t count,
                                     Slot* slot) const {
  const size_t n = network_->num_inputs();
  const auto rows = static_cast<Eigen::Index>(n);
  // The buffer is allocated once for a full block and kept; a shorter block fills only the leading
  // columns, which is why readers take leftCols(count).
  if (slot->inputs.rows() != rows ||
      slot->inputs.cols() < static_cast<Eigen::Index>(block_rows_)) {
    slot->inputs.resize(rows, static_cast<Eigen::Index>(block_rows_));
  }
  const double* scale = scaling_->input_scale.data();
  const double* offset = scaling_->input_offset.data();
  for (size_t k = 0; k < count; ++k) {
    const double* x = inputs_ + sample(first + k) * n;
    double* column = slot->inputs.data() + k * n;
    for (size_t c = 0; c < n; ++c) column[c] = x[c] * scale[c] + offset[c];
  }
}

template <typename Sums>
void LocalNormalEquationSource::Residuals(const double* weights, size_t first,
                                          size_t count, Slot* slot,
                                          Sums* sums) const {
  Load(first, count, slot);
  const auto cols = static_cast<Eigen::Index>(count);
  network_->Forward(weights, slot->inputs.leftCols(cols), &slot->workspace);
  const Eigen::MatrixXd& output = slot->workspace.activations.back();
  const auto values = static_cast<Eigen::Index>(block_rows_ * num_outputs_);
  // Also sized for a full block, while ByOutput packs a short one: output j starts at j * count,
  // not at j * block_rows_.
  if (slot->residual.size() < values) {
    slot->residual.resize(values);
    slot->weight.resize(values);
  }
  auto residual = ByOutput(&slot->residual, count, num_outputs_);
  auto weight = ByOutput(&slot->weight, count, num_outputs_);
  for (size_t j = 0; j < num_outputs_; ++j) {
    const auto o = static_cast<Eigen::Index>(j);
    const double ts = scaling_->target_scale[j];
    const double to = scaling_->target_offset[j];
    double f = 0.0;
    double squares = 0.0;
    double influence = 0.0;
    double slope = 0.0;
    double influence_slope = 0.0;
    for (Eigen::Index k = 0; k < cols; ++k) {
      const size_t row = sample(first + static_cast<size_t>(k));
      // One rounding: under a large offset, y * ts alone would round
      // to the offset's precision before the offset cancels.
      const double r =
          output(o, k) - std::fma(targets_[row * num_outputs_ + j], ts, to);
      // Multiplying by a weight of 1 is exact: unweighted sums are
      // unchanged.
      const double s = sample_weights_ != nullptr ? sample_weights_[row] : 1.0;
      // Stored unweighted. WeightedJacobian multiplies it by the weight later, after the costs
      // here have been taken from the plain residual.
      residual(k, o) = r;
      squares += s * (r * r);
      // The square root, because the row's weight enters JᵀJ and Jᵀr twice: a sample of weight 2
      // contributes 2 r² to the squares and twice its row's product to JᵀJ.
      weight(k, o) = std::sqrt(s);
      if (loss_ == nullptr) {
        slope += s;
        influence_slope += s;
        continue;
      }
      // The loss sees the residual in the caller's units.
      const double raw = r / ts;
      double rho[3];
      loss_->Evaluate(raw * raw, rho);
      // The factor ts² returns the loss to training units. With ts = 0.5 and r = 1 the loss sees
      // 2² = 4; if rho(4) were 4, the term would be 0.25 * 4 = 1 = r². In the derivative with
      // respect to r the ts factors cancel, so rho' alone weights the row.
      f += s * (ts * ts * rho[0]);
      // A negative derivative has no real square root; at 0 the row drops out of JᵀJ and Jᵀr.
      const double rho1 = std::max(rho[1], 0.0);
      weight(k, o) = std::sqrt(s * rho1);
      influence += s * (rho1 * r) * (rho1 * r);
      slope += s * rho1;
      influence_slope += s * InfluenceSlope(raw * raw, rho);
    }
    if (!output_weights_.empty()) {
      // Scales this output's rows so that JᵀJ and Jᵀr carry its weight once. The costs and squares
      // below are summed without it, with each output's part kept beside the total.
      weight.col(o) *= std::sqrt(output_weights_[j]);
    }
    const double cost = 0.5 * (loss_ == nullptr ? squares : f);
    sums->cost += cost;
    sums->sum_squares += squares;
    sums->output_cost[o] += cost;
    sums->output_squares[o] += squares;
    sums->influence += loss_ == nullptr ? squares : influence;
    sums->slope += slope;
    sums->influence_slope += influence_slope;
  }
}

// A thread that has summed segment s waits until all earlier segments have been added. Those must
// therefore be done or running on other threads: a pool that queued an earlier segment behind a
// waiting one would never finish. The wait also protects the slot, which is cleared for another
// segment only after finish has read it.
void LocalNormalEquationSource::InSegmentOrder(const SlotWork& start,
                                               const BlockWork& block,
                                               const SlotWork& finish) {
  const size_t segments = CeilDiv(count_, segment_rows_);
  std::mutex mutex;
  std::condition_variable turn;
  size_t next = 0;
  bool aborted = false;
  pool_->ParallelFor(segments, [&](size_t s, int slot_index) {
    Slot& slot = slots_[static_cast<size_t>(slot_index)];
    try {
      start(&slot);
      const size_t end = std::min(count_, (s + 1) * segment_rows_);
      for (size_t first = s * segment_rows_; first < end;
           first += block_rows_) {
        CheckCancellation();
        block(&slot, first, std::min(block_rows_, end - first));
      }
    } catch (...) {
      // A failed segment never advances next, so without the flag the threads behind it would wait
      // for ever. Cancellation takes this path too, as it is thrown from inside the try block.
      std::lock_guard<std::mutex> lock(mutex);
      aborted = true;
      turn.notify_all();
      throw;
    }
    std::unique_lock<std::mutex> lock(mutex);
    turn.wait(lock, [&] { return aborted || next == s; });
    if (aborted) return;
    // Runs with the mutex held, so additions to the shared result never overlap.
    finish(&slot);
    ++next;
    turn.notify_all();
  });
}

void LocalNormalEquationSource::WeightedJacobian(const double* weights,
                                                 size_t first, size_t count,
                                                 Slot* slot,
                                                 bool first_weights) const {
  const auto pi = static_cast<Eigen::Index>(network_->num_parameters());
  const auto columns = static_cast<Eigen::Index>(count * num_outputs_);
  // The row count must match exactly, because pi is passed on as the distance between columns.
  // Columns follow the count asked for rather than block_rows_, so EvaluateGradient's small chunks
  // keep the buffer small.
  if (slot->jacobian.rows() != pi || slot->jacobian.cols() < columns) {
    slot->jacobian.resize(pi, columns);
  }
  const auto cols = static_cast<Eigen::Index>(count);
  // Comes first, since it loads the inputs and runs the forward pass in the workspace that the
  // Jacobian calls below are given.
  Residuals(weights, first, count, slot, &slot->sums);
  for (size_t j = 0; j < num_outputs_; ++j) {
    // Each output fills its own run of columns: in a block of 3 samples, output 1 starts at column
    // 3.
    network_->Jacobian(
        weights, slot->inputs.leftCols(cols), &slot->workspace,
        slot->jacobian.col(static_cast<Eigen::Index>(j) * cols).data(), pi, j,
        first_weights);
  }
  if (Weighted()) {
    const auto rows = RowsOf(count);
    const auto weight = slot->weight.head(rows).transpose().array();
    auto jacobian = slot->jacobian.leftCols(rows);
    if (first_weights) {
      jacobian.array().rowwise() *= weight;
    } else {
      // The rows of the first layer's weights were not written.
      const auto h = static_cast<Eigen::Index>(network_->rows(0));
      // The unwritten rows are h to h + h * d - 1. With 3 inputs, 4 units and 21 parameters in
      // all, rows 0 to 3 and the last 21 - 16 = 5 are scaled, and the 12 between are skipped.
      const auto d = static_cast<Eigen::Index>(network_->num_inputs());
      jacobian.topRows(h).array().rowwise() *= weight;
      jacobian.bottomRows(pi - h * (d + 1)).array().rowwise() *= weight;
    }
    slot->residual.head(rows).array() *= weight.transpose();
  }
  // Residuals adds costs but no count, so its callers add the samples themselves.
  slot->sums.count += count;
}

void LocalNormalEquationSource::Evaluate(const double* weights,
                                         NormalEquations* out) {
  const auto pi = static_cast<Eigen::Index>(network_->num_parameters());
  const auto m = static_cast<Eigen::Index>(num_outputs_);
  out->Reset(pi, m);
  size_t stride = std::max<size_t>(curvature_stride_, 1);
  const double share = stride > 1 ? CurvatureShare(stride) : 1.0;
  // If the chosen blocks carry no weight, there is nothing to scale up from and the division below
  // would be by zero, so all rows form JᵀJ instead. The negated test catches NaN as well.
  if (!(share > 0.0)) stride = 1;
  if (sparse_ != nullptr) sparse_total_.Reset(*sparse_);
  InSegmentOrder(
      [&](Slot* slot) {
        // With sparse_, JᵀJ is summed in slot->sparse alone.
        slot->sums.Reset(pi, m, sparse_ != nullptr);
        if (sparse_ != nullptr) slot->sparse.Reset(*sparse_);
      },
      [&](Slot* slot, size_t first, size_t count) {
        WeightedJacobian(weights, first, count, slot, sparse_ == nullptr);
        if (sparse_ != nullptr) {
          AddSparseCurvature(first, count, stride, slot);
        } else {
          AddCurvature(first, count, stride, slot);
        }
      },
      [&](Slot* slot) {
        out->Add(slot->sums);
        if (sparse_ != nullptr) sparse_total_.Add(slot->sparse);
      });
  if (sparse_ != nullptr) {
    sparse_->Finish(sparse_total_, *scaling_, &out->jtj, &out->jtr);
  }
  // Follows Finish, so that the first layer's part is scaled too. If the chosen rows carry a
  // quarter of the weight, JᵀJ is multiplied by 4; Jᵀr was summed over all rows and stays as it
  // is.
  if (stride > 1) out->jtj.triangularView<Eigen::Lower>() /= share;
}

void LocalNormalEquationSource::AddCurvature(size_t first, size_t count,
                                             size_t stride, Slot* slot) const {
  const auto rows = RowsOf(count);
  // Columns and residuals are reordered together, so the first `formed` of both feed JᵀJ and Jᵀr
  // in one kernel call, and the remainder only Jᵀr. At stride 1 that remainder is empty.
  const Eigen::Index formed =
      stride > 1 ? CurvatureColumnsFirst(first, count, stride, slot) : rows;
  const auto residual = slot->residual.head(rows);
  if (formed > 0) {
    simd::Active().add_normal_equations(slot->jacobian.leftCols(formed),
                                        residual.head(formed), &slot->sums.jtj,
                                        &slot->sums.jtr);
  }
  slot->sums.jtr.noalias() += slot->jacobian.middleCols(formed, rows - formed) *
                              residual.tail(rows - formed);
}

void LocalNormalEquationSource::AddSparseCurvature(size_t first, size_t count,
                                                   size_t stride,
                                                   Slot* slot) const {
  const auto rows = RowsOf(count);
  const auto residual = slot->residual.head(rows);
  const auto jacobian = slot->jacobian.leftCols(rows);
  // Jᵀr: the first layer's weights' part over the non-zeros of every row,
  // the rest from the written rows.
  const Eigen::Index h = sparse_->units();
  const Eigen::Index rest = jacobian.rows() - sparse_->first_rows();
  slot->sums.jtr.head(h).noalias() += jacobian.topRows(h) * residual;
  slot->sums.jtr.tail(rest).noalias() += jacobian.bottomRows(rest) * residual;
  FormedSamples(first, count, 1, &slot->formed);
  // Must precede CurvatureColumnsFirst: the sample list just made follows the block's original
  // order, and reordering the columns would pair rows with the wrong inputs.
  sparse_->AddGradient(jacobian, residual, slot->formed.data(), *scaling_,
                       &slot->sparse);
  // Reuses the list for the rows that form JᵀJ. It is built by the same ascending scan that
  // CurvatureColumnsFirst makes, so entry i names the sample of column i after the move.
  FormedSamples(first, count, stride, &slot->formed);
  const Eigen::Index formed =
      stride > 1 ? CurvatureColumnsFirst(first, count, stride, slot) : rows;
  if (formed > 0) {
    sparse_->Add(slot->jacobian.leftCols(formed), residual.head(formed),
                 slot->formed.data(), *scaling_, &slot->sparse);
  }
}

void LocalNormalEquationSource::FormedSamples(
    size_t first, size_t count, size_t stride,
    std::vector<size_t>* samples) const {
  samples->clear();
  for (Eigen::Index c = 0; c < RowsOf(count); ++c) {
    // Columns go output by output, so the remainder gives the sample: with 3 samples and 2
    // outputs, column 4 belongs to sample 1. Each chosen sample is thus listed once per output.
    const size_t position = first + static_cast<size_t>(c) % count;
    if (stride == 1 || FormsCurvature(position, stride)) {
      samples->push_back(sample(position));
    }
  }
}

// Blocks here and blocks of the whole fit need not line up. With blocks of 32, first_row_ = 16,
// stride 2 and two outputs, the first full block's samples 0 to 15 form JᵀJ: columns 0 to 15 stay,
// 32 to 47 move to 16 to 31, and 32 is returned. slot->weight is not moved, as the rows were
// weighted before.
Eigen::Index LocalNormalEquationSource::CurvatureColumnsFirst(
    size_t first, size_t count, size_t stride, Slot* slot) const {
  Eigen::Index filled = 0;
  for (Eigen::Index c = 0; c < RowsOf(count); ++c) {
    if (!FormsCurvature(first + static_cast<size_t>(c) % count, stride)) {
      continue;
    }
    if (c != filled) {
      slot->jacobian.col(filled).swap(slot->jacobian.col(c));
      std::swap(slot->residual[filled], slot->residual[c]);
    }
    ++filled;
  }
  return filled;
}

// With 100 unweighted rows, blocks of 32 and stride 2, blocks 0 and 2 are chosen and the result is
// {64, 100}. Returning both sums rather than their ratio lets several sources add theirs before
// dividing. Only sample weights count here, not those of the loss or the outputs.
std::pair<double, double> LocalNormalEquationSource::CurvatureWeights(
    size_t stride) const {
  stride = std::max<size_t>(stride, 1);
  double sampled = 0.0;
  double total = 0.0;
  for (size_t k = 0; k < count_; ++k) {
    const double w =
        sample_weights_ != nullptr ? sample_weights_[sample(k)] : 1.0;
    total += w;
    if (FormsCurvature(k, stride)) sampled += w;
  }
  return {sampled, total};
}

double LocalNormalEquationSource::CurvatureShare(size_t stride) const {
  if (curvature_share_ > 0.0) return curvature_share_;
  const auto [sampled, total] = CurvatureWeights(stride);
  // A total weight of zero gives 0, which Evaluate takes as the signal to use all rows.
  return total > 0.0 ? sampled / total : 0.0;
}

void LocalNormalEquationSource::EvaluateGradient(const double* weights,
                                                 NormalEquations* out) {
  const auto pi = static_cast<Eigen::Index>(network_->num_parameters());
  const auto m = static_cast<Eigen::Index>(num_outputs_);
  out->Reset(pi, m, true);
  const size_t chunk = GradientRows(network_->num_parameters(), num_outputs_);
  InSegmentOrder([&](Slot* slot) { slot->sums.Reset(pi, m, true); },
                 [&](Slot* slot, size_t first, size_t count) {
                   // With 5000 parameters and one output, a block of 32 goes through as 13, 13 and
                   // 6 samples. The curvature stride plays no part: both the diagonal and Jᵀr
                   // cover all rows.
                   for (size_t at = first; at < first + count; at += chunk) {
                     const size_t part = std::min(chunk, first + count - at);
                     WeightedJacobian(weights, at, part, slot);
                     const auto rows = RowsOf(part);
                     const auto jacobian = slot->jacobian.leftCols(rows);
                     simd::Active().add_gradient(
                         jacobian, slot->residual.head(rows),
                         &slot->sums.diagonal, &slot->sums.jtr);
                   }
                 },
                 [&](Slot* slot) { out->Add(slot->sums); });
}

void LocalNormalEquationSource::Product(const double* weights, const double* v,
                                        double* out) {
  const auto pi = static_cast<Eigen::Index>(network_->num_parameters());
  const Eigen::Map<const Eigen::VectorXd> vector(v, pi);
  Eigen::Map<Eigen::VectorXd> result(out, pi);
  result.setZero();
  InSegmentOrder(
      [&](Slot* slot) {
        slot->product.setZero(pi);
        // Residuals needs somewhere to add its costs; these sums have no parameter part and are
        // not passed on.
        slot->sums.Reset(0, static_cast<Eigen::Index>(num_outputs_), true);
      },
      [&](Slot* slot, size_t first, size_t count) {
        // J v by forward mode, weighted by each row's weight squared, then
        // Jᵀ of that by back-propagation: no Jacobian is formed.
        Residuals(weights, first, count, slot, &slot->sums);
        const auto cols = static_cast<Eigen::Index>(count);
        const auto x = slot->inputs.leftCols(cols);
        Net::Matrix& u = slot->direction;
        u = network_->JacobianVectorProduct(weights, v, x, &slot->workspace);
        if (Weighted()) {
          // Squared because the weight belongs once to J and once to Jᵀ. The map is samples by
          // outputs, hence the transpose to match u.
          u.array() *= ByOutput(&slot->weight, count, num_outputs_)
                           .transpose()
                           .array()
                           .square();
        }
        // Adds to slot->product, so blocks of a segment accumulate there until the next segment's
        // start clears it.
        network_->AddVectorJacobianProduct(weights, u, x, &slot->workspace,
                                           slot->product.data());
      },
      [&](Slot* slot) { result += slot->product; });
}

CostSummary LocalNormalEquationSource::Cost(const double* weights) {
  const size_t segments = CeilDiv(count_, segment_rows_);
  const auto m = static_cast<Eigen::Index>(num_outputs_);
  // A summary per segment is small, so threads need not wait for their turn as in InSegmentOrder.
  // Reassigning at the start also discards what a cancelled call left behind.
  partial_.assign(segments, CostSummary(m));
  pool_->ParallelFor(segments, [&](size_t s, int slot_index) {
    Slot& slot = slots_[static_cast<size_t>(slot_index)];
    CostSummary& part = partial_[s];
    const size_t end = std::min(count_, (s + 1) * segment_rows_);
    for (size_t first = s * segment_rows_; first < end; first += block_rows_) {
      CheckCancellation();
      const size_t count = std::min(block_rows_, end - first);
      Residuals(weights, first, count, &slot, &part);
      part.count += count;
    }
  });
  CostSummary total(m);
  // Adding in segment order, after all threads are done, keeps the rounding independent of which
  // thread finished first.
  for (const CostSummary& part : partial_) total.Add(part);
  return total;
}

}  // namespace lm
}  // namespace kelvane
