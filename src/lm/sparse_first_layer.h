#ifndef KELVANE_LM_SPARSE_FIRST_LAYER_H_
#define KELVANE_LM_SPARSE_FIRST_LAYER_H_

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ann/layout.h"
#include "lm/scaling.h"

namespace kelvane {
namespace lm {

// JᵀJ of inputs that are mostly zeros, with the first layer's blocks summed
// over each row's non-zeros instead of by rank updates of whole Jacobian
// rows.
//
// The first layer's bias and weights are one h x (d + 1) matrix of the
// extended input x̂ = (1, x̃), x̃ = x * scale + offset, so a Jacobian row's
// first h (d + 1) values are x̂ ⊗ g (g: the row's first h values, the
// bias's derivatives) and the rest are q. Writing x̂ = u + o, with o the
// value of x̂ at a raw zero (1 for the bias, the input's offset for a
// column of mostly zeros, 0 for the others) and u zero wherever x is,
//   (x̂ x̂ᵀ) ⊗ g gᵀ = (u uᵀ + u oᵀ + o uᵀ + o oᵀ) ⊗ g gᵀ,
// the first layer's block of JᵀJ is the sum over each row's non-zeros of
// u_a u_b g gᵀ, plus S_a o_b + o_a S_b + o_a o_b C with S_a = Σ u_a g gᵀ
// and C = Σ g gᵀ, and its block against q is Σ u_a q gᵀ + o_a Σ q gᵀ. The
// rest of JᵀJ (q against q) is a rank update as before. A column takes the
// offset as its zero point only where at least half its values are zero:
// then |o_a| is at most about the spread of x̃, and the corrections cancel
// no more than a few digits' worth of the sums.
class SparseFirstLayer {
 public:
  // Partial sums of a run of rows; they add up over any partition.
  struct Sums {
    Eigen::MatrixXd s;           // h x (h d): S_a for input a at columns a h
    Eigen::MatrixXd r;           // B x (h d): Σ u_a q gᵀ likewise
    Eigen::MatrixXd w;           // h x d: Σ r u_a g, Jᵀr's sum over non-zeros
    Eigen::VectorXd pairs;       // Σ u_a u_b g gᵀ, b <= a, h x h blocks packed
    Eigen::MatrixXd c;           // h x h
    Eigen::MatrixXd m;           // B x h: Σ q gᵀ
    Eigen::MatrixXd tail;        // B x B, lower triangle: Σ q qᵀ
    Eigen::VectorXd tail_jtr;    // scratch of the rank update
    std::vector<double> values;  // scratch: one row's u
    void Reset(const SparseFirstLayer& layer);
    void Add(const Sums& other);
  };

  // The non-zeros of num_samples rows of inputs (num_inputs values each,
  // before scaling), when summing over them costs well below the rank
  // updates of the first layer's whole Jacobian rows and `copies` sets of
  // Sums fit in memory; null otherwise.
  static std::unique_ptr<SparseFirstLayer> Of(const ann::Layout& layout,
                                              const double* inputs,
                                              size_t num_samples,
                                              size_t copies = 1);

  // Adds the weighted rows' Jᵀr over their samples' entries (`jacobian`
  // P x rows, the first layer's weights' rows unread, column k from sample
  // samples[k], `residual` weighted likewise) to `sums`.
  void AddGradient(const Eigen::Ref<const Eigen::MatrixXd>& jacobian,
                   const Eigen::Ref<const Eigen::VectorXd>& residual,
                   const size_t* samples, const Scaling& scaling,
                   Sums* sums) const;
  // Adds the weighted Jacobian rows `jacobian` (P x rows, column k from
  // sample samples[k]) to `sums`; `residual` (rows values) only feeds a
  // scratch product.
  void Add(const Eigen::Ref<const Eigen::MatrixXd>& jacobian,
           const Eigen::Ref<const Eigen::VectorXd>& residual,
           const size_t* samples, const Scaling& scaling, Sums* sums) const;
  // Adds the totals' first-layer blocks, the q blocks and their
  // corrections to the lower triangle of jtj, zero there before, and the
  // first layer's weights' part of Jᵀr to jtr, whose other parts hold every
  // row's sums.
  void Finish(const Sums& total, const Scaling& scaling, Eigen::MatrixXd* jtj,
              Eigen::VectorXd* jtr) const;

  // The first layer's units, and the parameters before the later layers'
  // (the first layer's biases and weights).
  Eigen::Index units() const { return h_; }
  Eigen::Index first_rows() const { return h_ * (d_ + 1); }

 private:
  SparseFirstLayer(const ann::Layout& layout, const double* inputs)
      : layout_(layout), inputs_(inputs) {}
  // The entries of a sample's row: their inputs, returned, and their u
  // into `values`.
  const uint32_t* Entries(size_t sample, const Scaling& scaling,
                          std::vector<double>* values) const;
  // x̂'s value at a raw zero of input a.
  double Zero(const Scaling& scaling, size_t a) const {
    return centred_[a] ? scaling.input_offset[a] : 0.0;
  }
  // One weighted row's (P values from g) sums over its sample's entries.
  void AddRow(const double* g, size_t sample, const Scaling& scaling,
              Sums* sums) const;
  // The first layer's block (b, c) of JᵀJ, b >= c, x̂'s indices.
  void Block(const Sums& total, const Eigen::VectorXd& zero, Eigen::Index b,
             Eigen::Index c, Eigen::MatrixXd* block) const;
  void Build(const std::vector<size_t>& zeros, size_t num_samples);

  ann::Layout layout_;
  const double* inputs_;
  Eigen::Index h_ = 0;          // first layer's units
  Eigen::Index d_ = 0;          // inputs
  Eigen::Index b_ = 0;          // parameters after the first layer
  std::vector<bool> centred_;   // input by input: zero point at the offset
  std::vector<size_t> starts_;  // row k's entries at [starts_[k], ...[k+1])
  std::vector<uint32_t> columns_;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_SPARSE_FIRST_LAYER_H_
