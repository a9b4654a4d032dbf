#ifndef KELVANE_LM_UNCERTAINTY_H_
#define KELVANE_LM_UNCERTAINTY_H_

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "lm/normal_equations.h"
#include "lm/scaling.h"

namespace kelvane {
namespace lm {

// How sure a fit is, from the curvature at its optimum (the delta method):
// the weights' covariance σ² B⁻¹, B = JᵀJ + diag(penalty), and the noise
// variance σ² = Σr² / (N − γ), γ the effective number of parameters (a
// robust loss's noise level instead, see NoiseLevel, each output's scaled
// alike). With
// m outputs, σ² pools the residuals of all of them, Σr² / (N m − γ), for
// the covariance (the caller weights each output's rows in JᵀJ so that its
// noise becomes the pooled one), and each output's noise is
// σ_j² = Σ_j r² / (N − γ / m) (the weights' degrees of freedom shared
// evenly). All in the caller's
// units: the covariance of the flat weights for raw inputs and targets,
// each noise in its target's units. Where fewer than one residual degree
// of freedom is left (N m − γ < 1), the noise cannot be estimated: no
// covariance, and NaN noise variances.
struct Uncertainty {
  std::vector<double> covariance;      // P x P, row-major (symmetric)
  std::vector<double> noise_variance;  // per output
  double effective_parameters = 0.0;
};

// Larger networks get no covariance: it would cost P³ to compute and P² to
// keep.
inline constexpr size_t kMaxCovarianceParameters = 2000;

// From the penalised normal equations at the trained weights (training
// units) over `count` samples (their total weight), each with
// net.num_outputs() residuals. False when the curvature cannot be
// inverted.
bool ComputeUncertainty(const ScaledNet& net, const Scaling& scaling,
                        const NormalEquations& penalised,
                        const Eigen::VectorXd& penalty, double count,
                        Uncertainty* out);

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_UNCERTAINTY_H_
