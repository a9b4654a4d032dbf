#ifndef KELVANE_LM_NORMAL_EQUATIONS_H_
#define KELVANE_LM_NORMAL_EQUATIONS_H_

#include <Eigen/Core>
#include <cstddef>

#include "common/member_sums.h"

namespace kelvane {
namespace lm {

// F = 1/2 Σ ρ_i alone, with the plain sum of squared residuals and the
// number of samples they cover, the data's part of F and the sum of
// squares per output, and for the noise level of a robust loss ρ the
// squared influences Σ (ρ' r)², the curvature's weights Σ ρ' and the
// influence's slopes Σ ψ' = Σ (ρ' + 2 s ρ'') (Σ r² and the residual count
// twice for squared error). They add up over any partition of the samples.
struct CostSummary {
  double cost = 0.0;
  double sum_squares = 0.0;
  size_t count = 0;
  Eigen::VectorXd output_cost;     // per output, without any penalty
  Eigen::VectorXd output_squares;  // per output
  double influence = 0.0;
  double slope = 0.0;
  double influence_slope = 0.0;

  CostSummary() = default;
  explicit CostSummary(Eigen::Index num_outputs)
      : output_cost(Eigen::VectorXd::Zero(num_outputs)),
        output_squares(Eigen::VectorXd::Zero(num_outputs)) {}

  void Add(const CostSummary& other) {
    AddMembers(this, other, &CostSummary::cost, &CostSummary::sum_squares,
               &CostSummary::count, &CostSummary::output_cost,
               &CostSummary::output_squares, &CostSummary::influence,
               &CostSummary::slope, &CostSummary::influence_slope);
  }
};

// The Gauss–Newton normal equations of a weighted least-squares objective
// at one point: JᵀJ (lower triangle only; the upper is left as it was) and
// the gradient Jᵀr, with the cost summary there. They add up over any
// partition of the samples.
//
// Without JᵀJ (matrix-free steps, which ask for products with it instead),
// jtj is empty and `diagonal` holds JᵀJ's diagonal.
struct NormalEquations : CostSummary {
  Eigen::MatrixXd jtj;
  Eigen::VectorXd diagonal;  // matrix-free only
  Eigen::VectorXd jtr;

  // Zeros, sized for num_parameters weights and num_outputs outputs
  // (allocates only on a new size); without the P x P matrix when
  // matrix_free.
  void Reset(Eigen::Index num_parameters, Eigen::Index num_outputs,
             bool matrix_free = false) {
    if (matrix_free) {
      jtj.resize(0, 0);
      diagonal.setZero(num_parameters);
    } else {
      jtj.setZero(num_parameters, num_parameters);
      diagonal.resize(0);
    }
    jtr.setZero(num_parameters);
    cost = 0.0;
    sum_squares = 0.0;
    count = 0;
    output_cost.setZero(num_outputs);
    output_squares.setZero(num_outputs);
    influence = 0.0;
    slope = 0.0;
    influence_slope = 0.0;
  }

  bool matrix_free() const { return jtj.size() == 0; }
  // JᵀJ's diagonal either way.
  Eigen::VectorXd Diagonal() const {
    return matrix_free() ? diagonal : Eigen::VectorXd(jtj.diagonal());
  }

  // Other's JᵀJ may be empty: sums whose JᵀJ is kept elsewhere.
  void Add(const NormalEquations& other) {
    if (!matrix_free() && !other.matrix_free()) {
      jtj.triangularView<Eigen::Lower>() += other.jtj;
    }
    if (diagonal.size() > 0) diagonal += other.diagonal;
    jtr += other.jtr;
    CostSummary::Add(other);
  }
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_NORMAL_EQUATIONS_H_
