/*
 * Wraps another source so that its answers describe the data's objective plus a quadratic penalty
 * and, if set, a prior. Each query goes to the inner source first, and the extra terms are then
 * added to what it wrote. Cost, gradient, curvature and products all read the same penalty_ and
 * prior_, which keeps them consistent. Equations evaluated earlier go stale when the penalty
 * changes, unless ChangePenalty carries them over.
 */
#include "lm/penalized_normal_equation_source.h"

#include <utility>

namespace kelvane {
namespace lm {

// penalty_ reads the member mask_, since the parameter has been moved from; mask_ must stay
// declared first.
PenalizedNormalEquationSource::PenalizedNormalEquationSource(
    NormalEquationSource* inner, double alpha, Eigen::VectorXd mask)
    : inner_(inner), mask_(std::move(mask)), penalty_(alpha * mask_) {}

Eigen::VectorXd QuadraticPrior::Times(const Eigen::VectorXd& v) const {
  if (precision.size() > 0) return precision * v;
  return diagonal.cwiseProduct(v);
}

double PenalizedNormalEquationSource::Penalty(const double* weights) const {
  const Eigen::Map<const Eigen::VectorXd> w(weights, mask_.size());
  double cost = 0.5 * penalty_.dot(w.cwiseAbs2());
  if (!prior_.empty()) {
    const Eigen::VectorXd d = w - prior_.center;
    cost += 0.5 * d.dot(prior_.Times(d)) + prior_.gradient.dot(d);
  }
  return cost;
}

// Adds only the difference, sparing a pass over the samples; the prior's terms do not depend on
// the penalty. Raising one entry from 2 to 3 at w = 4 adds 1 to the diagonal, 4 to the gradient
// and 8 to the cost.
void PenalizedNormalEquationSource::ChangePenalty(
    const Eigen::VectorXd& penalty, const double* weights,
    NormalEquations* equations) {
  const Eigen::Map<const Eigen::VectorXd> w(weights, mask_.size());
  const Eigen::VectorXd change = penalty - penalty_;
  if (equations->matrix_free()) {
    equations->diagonal += change;
  } else {
    equations->jtj.diagonal() += change;
  }
  equations->jtr += change.cwiseProduct(w);
  equations->cost += 0.5 * change.dot(w.cwiseAbs2());
  penalty_ = penalty;
}

void PenalizedNormalEquationSource::AddPenalty(const double* weights,
                                               NormalEquations* out) const {
  const Eigen::Map<const Eigen::VectorXd> w(weights, mask_.size());
  // The size of jtj selects the form, so the inner source must have filled out before this.
  if (out->matrix_free()) {
    out->diagonal += penalty_;
  } else {
    out->jtj.diagonal() += penalty_;
  }
  out->jtr += penalty_.cwiseProduct(w);
  out->cost += Penalty(weights);
  if (prior_.empty()) return;
  // The derivative of ½ dᵀΛd + gᵀd is Λd + g, for a symmetric Λ.
  out->jtr += prior_.Times(w - prior_.center) + prior_.gradient;
  const bool dense = prior_.precision.size() > 0;
  if (out->matrix_free()) {
    out->diagonal +=
        dense ? Eigen::VectorXd(prior_.precision.diagonal()) : prior_.diagonal;
  } else if (dense) {
    // Lower triangle only, as JᵀJ is kept.
    out->jtj.triangularView<Eigen::Lower>() += prior_.precision;
  } else {
    out->jtj.diagonal() += prior_.diagonal;
  }
}

void PenalizedNormalEquationSource::Evaluate(const double* weights,
                                             NormalEquations* out) {
  inner_->Evaluate(weights, out);
  AddPenalty(weights, out);
}

void PenalizedNormalEquationSource::EvaluateGradient(const double* weights,
                                                     NormalEquations* out) {
  inner_->EvaluateGradient(weights, out);
  AddPenalty(weights, out);
}

void PenalizedNormalEquationSource::Product(const double* weights,
                                            const double* v, double* out) {
  inner_->Product(weights, v, out);
  const Eigen::Map<const Eigen::VectorXd> vector(v, mask_.size());
  Eigen::Map<Eigen::VectorXd> product(out, mask_.size());
  product += penalty_.cwiseProduct(vector);
  // The prior's linear term gᵀd has no curvature, so g is absent here.
  if (!prior_.empty()) product += prior_.Times(vector);
}

CostSummary PenalizedNormalEquationSource::Cost(const double* weights) {
  CostSummary summary = inner_->Cost(weights);
  // Only the total changes; the per-output costs and sums of squares stay the data's.
  summary.cost += Penalty(weights);
  return summary;
}

Eigen::VectorXd ConnectionMask(const ann::Layout& layout) {
  Eigen::VectorXd mask =
      Eigen::VectorXd::Zero(static_cast<Eigen::Index>(layout.num_parameters()));
  for (size_t t = 0; t < layout.num_transitions(); ++t) {
    // Writes through a view into mask, leaving the biases at zero.
    layout.Weights(mask.data(), t).setOnes();
  }
  return mask;
}

}  // namespace lm
}  // namespace kelvane
