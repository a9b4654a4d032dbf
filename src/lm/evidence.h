#ifndef KELVANE_LM_EVIDENCE_H_
#define KELVANE_LM_EVIDENCE_H_

#include <Eigen/Core>

#include "lm/normal_equations.h"
#include "lm/scaling.h"

namespace kelvane {
namespace lm {

// γ_k = 1 − penalty_k (B⁻¹)_kk, B = JᵀJ + diag(penalty): how well the data
// determine each weight (1 for unpenalised weights, near 0 for weights the
// penalty alone sets). Their sum is the effective number of parameters.
Eigen::VectorXd DeterminedParameters(const Eigen::VectorXd& penalty,
                                     const Eigen::VectorXd& inverse_diagonal);

// MacKay's evidence framework, as Foresee and Hagan pair it with
// Levenberg–Marquardt: from the penalised normal equations at a point, the
// effective number of parameters γ, the noise σ² = Σρ / (N − γ) and a
// penalty per group of weights, α_g = γ_g / Σ_g w² · σ². The groups are
// each input's weights into the first layer and each later layer's
// weights; from normal equations without JᵀJ (matrix-free steps), where
// (B⁻¹)_kk is approximated by 1 / B_kk, one group of all weights, and γ at
// most half the residuals (the approximation ignores that no more
// parameters than samples can be determined).
class Evidence {
 public:
  struct Update {
    Eigen::VectorXd penalty;  // re-estimated, per weight
    double effective_parameters = 0.0;
    bool moved = false;  // some penalty changed by more than 1 %
  };

  // Re-estimations a start may take: they settle within a handful at each
  // minimum, and one follows each accepted step.
  static constexpr int kMaxUpdates = 1000;

  // net and mask (1 on penalised weights, 0 on biases) are borrowed;
  // residuals: samples (their total weight) times outputs.
  Evidence(const ScaledNet* net, const Eigen::VectorXd* mask, double residuals);

  // The penalties re-estimated at `weights`, where the equations (under
  // `penalty`) give the penalised objective `cost`. False, leaving `out`
  // alone, when the curvature cannot be factored or kMaxUpdates are spent.
  bool Reestimate(const NormalEquations& equations,
                  const Eigen::VectorXd& penalty,
                  const Eigen::VectorXd& weights, double cost, Update* out);

  int updates() const { return updates_; }

 private:
  // α for a group of γ determined parameters and weights of squared norm
  // `norm`, at noise σ², within the range where it means something.
  static double Alpha(double gamma, double norm, double noise);
  // One penalty per input and per later layer.
  Eigen::VectorXd GroupPenalties(const Eigen::VectorXd& determined,
                                 const Eigen::VectorXd& weights,
                                 double noise) const;

  const ScaledNet* net_;
  const Eigen::VectorXd* mask_;
  double residuals_;
  int updates_ = 0;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_EVIDENCE_H_
