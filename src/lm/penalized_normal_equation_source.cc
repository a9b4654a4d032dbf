#include "lm/penalized_normal_equation_source.h"

#include <utility>

namespace kelvane {
namespace lm {

PenalizedNormalEquationSource::PenalizedNormalEquationSource(
    NormalEquationSource* inner, double alpha, Eigen::VectorXd mask)
    : inner_(inner), alpha_(alpha), mask_(std::move(mask)) {}

double PenalizedNormalEquationSource::Penalty(const double* weights) const {
  const Eigen::Map<const Eigen::VectorXd> w(weights, mask_.size());
  return 0.5 * alpha_ * mask_.dot(w.cwiseAbs2());
}

void PenalizedNormalEquationSource::Evaluate(const double* weights,
                                             NormalEquations* out) {
  inner_->Evaluate(weights, out);
  const Eigen::Map<const Eigen::VectorXd> w(weights, mask_.size());
  out->jtj.diagonal() += alpha_ * mask_;
  out->jtr += alpha_ * mask_.cwiseProduct(w);
  out->cost += Penalty(weights);
}

CostSummary PenalizedNormalEquationSource::Cost(const double* weights) {
  CostSummary summary = inner_->Cost(weights);
  summary.cost += Penalty(weights);
  return summary;
}

Eigen::VectorXd ConnectionMask(const ann::Layout& layout) {
  Eigen::VectorXd mask = Eigen::VectorXd::Zero(
      static_cast<Eigen::Index>(layout.num_parameters()));
  for (size_t t = 0; t < layout.num_transitions(); ++t) {
    layout.Weights(mask.data(), t).setOnes();
  }
  return mask;
}

}  // namespace lm
}  // namespace kelvane
