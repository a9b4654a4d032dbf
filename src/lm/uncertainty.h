#ifndef KELVANE_LM_UNCERTAINTY_H_
#define KELVANE_LM_UNCERTAINTY_H_

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "lm/normal_equations.h"
#include "lm/scaling.h"

namespace kelvane {
namespace lm {

// The weights' covariance without its P x P matrix: C = S + V diag(s) Vᵀ,
// S sparse (the penalty's prior variance carried to the caller's units:
// diagonal but for each first-layer unit's bias, which the inputs' offsets
// tie to its weights) and V a few columns (the directions the data
// determine, each with a signed weight). gᵀ C g then costs O(P k).
struct CovarianceFactor {
  std::vector<int64_t> rows;  // S in coordinates, both triangles
  std::vector<int64_t> cols;
  std::vector<double> values;
  std::vector<double> vectors;  // V: P x k, row after row
  std::vector<double> weights;  // s: k values

  bool empty() const { return values.empty() && weights.empty(); }
};

// How sure a fit is, from the curvature at its optimum (the delta method):
// the weights' covariance σ² B⁻¹, B = JᵀJ + diag(penalty), and the noise
// variance σ² = Σr² / (N − γ), γ the effective number of parameters (a
// robust loss's noise level instead, see NoiseLevel, each output's scaled
// alike). With m outputs, σ² pools the residuals of all of them,
// Σr² / (N m − γ), for the covariance (the caller weights each output's
// rows in JᵀJ so that its noise becomes the pooled one), and each output's
// noise is σ_j² = Σ_j r² / (N − γ / m) (the weights' degrees of freedom
// shared evenly). All in the caller's units: the covariance of the flat
// weights for raw inputs and targets, each noise in its target's units.
// Where fewer than one residual degree of freedom is left (N m − γ < 1),
// the noise cannot be estimated: no covariance, and NaN noise variances.
struct Uncertainty {
  CovarianceFactor covariance;
  std::vector<double> noise_variance;  // per output
  double effective_parameters = 0.0;
};

// Larger networks get no covariance: the Lanczos basis costs P x steps to
// keep and the fold's matrix P² to find.
inline constexpr size_t kMaxCovarianceParameters = 20000;

// B·v for the penalised curvature at the trained weights (training units).
using CurvatureProduct =
    std::function<void(const Eigen::VectorXd& v, Eigen::VectorXd* out)>;

// From the penalised normal equations at the trained weights (training
// units; JᵀJ's diagonal is all they need to hold) and products with B,
// over `count` samples (their total weight), each with net.num_outputs()
// residuals. False when the curvature is not finite.
bool ComputeUncertainty(const ScaledNet& net, const Scaling& scaling,
                        const NormalEquations& penalised,
                        const CurvatureProduct& product,
                        const Eigen::VectorXd& penalty, double count,
                        Uncertainty* out);

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_UNCERTAINTY_H_
