#ifndef KELVANE_LM_PENALIZED_NORMAL_EQUATION_SOURCE_H_
#define KELVANE_LM_PENALIZED_NORMAL_EQUATION_SOURCE_H_

#include <Eigen/Core>
#include <cstddef>
#include <utility>

#include "ann/layout.h"
#include "lm/normal_equation_source.h"
#include "lm/normal_equations.h"

namespace kelvane {
namespace lm {

// Adds an L2 penalty alpha/2 · Σ m_k w_k² (m_k 1 for penalised weights, 0
// for the others) to another source's objective: alpha·m on the diagonal of
// JᵀJ, alpha·m∘w to the gradient; and a QuadraticPrior if set. The penalty does
// not depend on which samples the inner source covers, so mini-batch steps see
// the same one, as in scikit-learn's MLPRegressor. The plain sum of squares is
// left as the data's. A Gaussian prior beside the penalty (what earlier batches
// of a stream taught): ½ dᵀΛd + gᵀd with d = w − center, Λ the precision
// (dense, or only its diagonal) and g the earlier data's gradient at the
// center.
struct QuadraticPrior {
  Eigen::MatrixXd precision;  // P×P, or empty where `diagonal` stands for it
  Eigen::VectorXd diagonal;
  Eigen::VectorXd center;  // empty: no prior
  Eigen::VectorXd gradient;

  bool empty() const { return center.size() == 0; }
  // Λ·v.
  Eigen::VectorXd Times(const Eigen::VectorXd& v) const;
};

class PenalizedNormalEquationSource : public NormalEquationSource {
 public:
  // inner is borrowed; mask has one entry per parameter.
  PenalizedNormalEquationSource(NormalEquationSource* inner, double alpha,
                                Eigen::VectorXd mask);

  size_t num_parameters() const override { return inner_->num_parameters(); }
  void Evaluate(const double* weights, NormalEquations* out) override;
  CostSummary Cost(const double* weights) override;
  void EvaluateGradient(const double* weights, NormalEquations* out) override;
  void Product(const double* weights, const double* v, double* out) override;
  void set_curvature_stride(size_t stride) override {
    inner_->set_curvature_stride(stride);
  }
  void set_output_weights(const std::vector<double>& weights) override {
    inner_->set_output_weights(weights);
  }

  // The penalty on each weight: alpha · mask, or per weight as set.
  const Eigen::VectorXd& penalty() const { return penalty_; }
  const Eigen::VectorXd& mask() const { return mask_; }
  void set_penalty(const Eigen::VectorXd& penalty) { penalty_ = penalty; }
  void set_prior(QuadraticPrior prior) { prior_ = std::move(prior); }
  // Changes the penalty of each weight, and equations evaluated at
  // `weights` under the old one into those under the new one.
  void ChangePenalty(const Eigen::VectorXd& penalty, const double* weights,
                     NormalEquations* equations);

 private:
  double Penalty(const double* weights) const;
  // The penalty's share of the gradient, the cost and the curvature.
  void AddPenalty(const double* weights, NormalEquations* out) const;

  NormalEquationSource* inner_;
  Eigen::VectorXd mask_;
  Eigen::VectorXd penalty_;
  QuadraticPrior prior_;
};

// The mask of a network's connection weights: 1 on every weight, 0 on the
// biases.
Eigen::VectorXd ConnectionMask(const ann::Layout& layout);

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_PENALIZED_NORMAL_EQUATION_SOURCE_H_
