#ifndef KELVANE_LM_EVIDENCE_H_
#define KELVANE_LM_EVIDENCE_H_

#include <Eigen/Core>

#include "lm/normal_equations.h"
#include "lm/scaling.h"

namespace kelvane {
namespace lm {

// The least mean slope of a robust loss's influence, E[ψ'], as a share of
// its mean curvature weight E[ρ'] (see FlooredInfluenceSlope).
inline constexpr double kMinInfluenceSlope = 0.35;

// Σψ' over the residuals, ψ(r) = ρ' r a robust loss's influence, at least
// kMinInfluenceSlope Σρ': the denominator of Huber's variance factor of an
// M-estimate, E[ψ²] / E[ψ']² (N for squared error).
double FlooredInfluenceSlope(const CostSummary& sums);

// The noise level of the objective behind `equations` with
// `residual_freedom` = N − γ of its `residuals`: the σ² that multiplies the
// inverse of its curvature JᵀWJ (W = ρ', as the steps weigh rows) to give
// the M-estimate's covariance, Huber's variance factor times the mean
// curvature weight, Σψ² N / (Σψ')² · Σρ' / N / (N − γ); Σr² / (N − γ) for
// squared error. Outliers weigh at most the loss's scale squared each in
// Σψ², where Σρ would let them set the noise.
double NoiseLevel(const NormalEquations& equations, double residuals,
                  double residual_freedom);

// γ_k = 1 − penalty_k (B⁻¹)_kk, B = JᵀJ + diag(penalty): how well the data
// determine each weight (1 for unpenalised weights, near 0 for weights the
// penalty alone sets). Their sum is the effective number of parameters.
Eigen::VectorXd DeterminedParameters(const Eigen::VectorXd& penalty,
                                     const Eigen::VectorXd& inverse_diagonal);

// MacKay's evidence framework, as Foresee and Hagan pair it with
// Levenberg–Marquardt: from the penalised normal equations at a point, the
// effective number of parameters γ, the noise level σ² (NoiseLevel) and a
// penalty per group of weights, α_g = γ_g / Σ_g w² · σ². The groups are
// each input's weights into the first layer and each later layer's
// weights, all layers at one level (see GroupPenalties); from normal
// equations without JᵀJ (matrix-free steps), where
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

  // Re-estimations a start may take (one follows each accepted step); then
  // the penalties stay as they are, so that the fit converges under fixed
  // penalties. They settle within a handful where the evidence has a fixed
  // point; where it has none (scarce data, where γ keeps growing with the
  // fit), more would only let the weights drift, and a longer fit would
  // end worse than a shorter one.
  static constexpr int kMaxUpdates = 50;

  // net and mask (1 on penalised weights, 0 on biases) are borrowed;
  // residuals: samples (their total weight) times outputs.
  Evidence(const ScaledNet* net, const Eigen::VectorXd* mask, double residuals);

  // The penalties re-estimated at `weights`, from the equations there
  // (under `penalty`). False, leaving `out` alone, when the curvature cannot
  // be factored or kMaxUpdates are spent.
  bool Reestimate(const NormalEquations& equations,
                  const Eigen::VectorXd& penalty,
                  const Eigen::VectorXd& weights, Update* out);

  int updates() const { return updates_; }

 private:
  // α for a group of γ determined parameters and weights of squared norm
  // `norm`, at noise σ², within the range where it means something.
  static double Alpha(double gamma, double norm, double noise);
  // One penalty per input and per later layer, all layers at one level:
  // α_g = α · (γ_g / Σ_g w²) / (γ_1 / Σ_1 w²) for input g's weights into
  // the first layer (1 its whole layer), α for every later layer, with
  // α = γ / Σ w² · σ² over all penalised weights. A unit's incoming and
  // outgoing weights trade scale freely (tanh is near linear about 0), and
  // separately re-estimated layers drift along that trade: each update
  // multiplies the ratio of two layers' penalties by the ratio of their γ,
  // so the layer with more determined weights shrinks and the other grows
  // without end. One level keeps the layers' norms balanced instead.
  Eigen::VectorXd GroupPenalties(
      const Eigen::VectorXd& determined, const Eigen::VectorXd& weights,
      double noise, const Eigen::VectorXd& squares_per_output) const;
  // With several outputs, each output's weights in the output layer
  // penalised in proportion to its own noise (its sum of squares over the
  // outputs' mean): the level follows the pooled noise, which would hold
  // back an output much less noisy than the others.
  void ScaleByOutputNoise(const Eigen::VectorXd& squares,
                          Eigen::VectorXd* penalty) const;

  const ScaledNet* net_;
  const Eigen::VectorXd* mask_;
  double residuals_;
  int updates_ = 0;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_EVIDENCE_H_
