#include "lm/evidence.h"

#include <algorithm>
#include <utility>

#include "lm/curvature.h"

namespace kelvane {
namespace lm {
namespace {

// The evidence's alpha stays where it still means something: below, the
// penalty vanishes against rounding; above, it leaves only the biases.
constexpr double kMinAlpha = 1e-12;
constexpr double kMaxAlpha = 1e12;

// The diagonal of (JᵀJ + penalty)⁻¹: exact from formed normal equations,
// and approximated by the inverse of the diagonal without them (which
// ignores the weights' correlations, and so counts somewhat more of them as
// determined).
bool InverseCurvatureDiagonal(const NormalEquations& equations,
                              Eigen::VectorXd* out) {
  if (equations.matrix_free()) {
    *out = equations.diagonal.cwiseMax(1e-300).cwiseInverse();
    return true;
  }
  Curvature curvature;
  if (!curvature.Factor(equations.jtj)) return false;
  *out = curvature.InverseDiagonal();
  return true;
}

}  // namespace

Eigen::VectorXd DeterminedParameters(const Eigen::VectorXd& penalty,
                                     const Eigen::VectorXd& inverse_diagonal) {
  return Eigen::VectorXd::Ones(penalty.size()) -
         penalty.cwiseProduct(inverse_diagonal);
}

Evidence::Evidence(const ScaledNet* net, const Eigen::VectorXd* mask,
                   double residuals)
    : net_(net), mask_(mask), residuals_(residuals) {}

double FlooredInfluenceSlope(const CostSummary& sums) {
  // For a loss linear beyond c ≪ σ the mean slope E[ψ'] is 2 c f(0), a
  // density at 0 taken over a window of width c which a few rows decide
  // (or none: Huber's ψ' is 0 in the tails), so one pass can find it near
  // 0 and set a penalty that crushes the network to the constant. The
  // floor bounds it: under Gaussian noise E[ψ'] / E[ρ'] is above 0.35 for
  // huber and soft_l1 down to c ≈ σ / 7 (0.18 at σ / 100), so the floor
  // binds only where the loss bends well below the noise, and since
  // ψ' ≤ ρ' for every loss here the noise level stays between the one
  // from ρ' alone and 1 / 0.35² ≈ 8 times that. Lower floors let a few
  // fits in a hundred on scarce data collapse to the constant (0.3: 2 of
  // 500, 0.25: more); higher ones take the noise as smaller than it is.
  return std::max(sums.influence_slope, kMinInfluenceSlope * sums.slope);
}

double NoiseLevel(const NormalEquations& equations, double residuals,
                  double residual_freedom) {
  // Cov = v (JᵀJ)⁻¹ ≈ v E[ρ'] (JᵀWJ)⁻¹, v = E[ψ²] / E[ψ']² Huber's variance
  // factor, per degree of freedom. For squared error Σψ' = Σρ' = N and
  // this is Σr² / (N − γ) to the last bit.
  const double slope = FlooredInfluenceSlope(equations);
  if (!(slope > 0.0)) return 0.0;
  return equations.influence * residuals / slope / residual_freedom *
         (equations.slope / slope);
}

double Evidence::Alpha(double gamma, double norm, double noise) {
  return std::clamp(gamma / std::max(norm, 1e-300) * noise, kMinAlpha,
                    kMaxAlpha);
}

bool Evidence::Reestimate(const NormalEquations& equations,
                          const Eigen::VectorXd& penalty,
                          const Eigen::VectorXd& weights, Update* out) {
  if (updates_ >= kMaxUpdates) return false;
  ++updates_;
  Eigen::VectorXd inverse_diagonal;
  if (!InverseCurvatureDiagonal(equations, &inverse_diagonal)) return false;
  const Eigen::VectorXd determined =
      DeterminedParameters(penalty, inverse_diagonal);
  const bool diagonal_only = equations.matrix_free();
  double gamma = determined.sum();
  if (diagonal_only) gamma = std::min(gamma, 0.5 * residuals_);
  const double residual_freedom = std::max(residuals_ - gamma, 1.0);
  const double noise = NoiseLevel(equations, residuals_, residual_freedom);
  Eigen::VectorXd next;
  if (diagonal_only) {
    // One penalty for all weights: the diagonal approximation of γ is too
    // rough to share out among groups.
    const Eigen::VectorXd& mask = *mask_;
    next = mask *
           Alpha(mask.dot(determined), mask.dot(weights.cwiseAbs2()), noise);
  } else {
    next = GroupPenalties(determined, weights, noise, equations.output_squares);
  }
  out->moved =
      ((next - penalty).array().abs() > 1e-2 * penalty.array().abs()).any();
  out->penalty = std::move(next);
  out->effective_parameters = gamma;
  return true;
}

void Evidence::ScaleByOutputNoise(const Eigen::VectorXd& squares,
                                  Eigen::VectorXd* penalty) const {
  const ScaledNet& net = *net_;
  const double mean = squares.mean();
  if (squares.size() < 2 || !(mean > 0.0)) return;
  const size_t last = net.num_transitions() - 1;
  const auto first = static_cast<Eigen::Index>(net.weight_offset(last));
  const auto rows = static_cast<Eigen::Index>(net.rows(last));
  const auto cols = static_cast<Eigen::Index>(net.cols(last));
  for (Eigen::Index j = 0; j < rows; ++j) {
    const double factor = std::clamp(squares[j] / mean, 1e-6, 1e6);
    for (Eigen::Index c = 0; c < cols; ++c) {
      double& value = (*penalty)[first + c * rows + j];
      value = std::clamp(value * factor, kMinAlpha, kMaxAlpha);
    }
  }
}

Eigen::VectorXd Evidence::GroupPenalties(
    const Eigen::VectorXd& determined, const Eigen::VectorXd& weights,
    double noise, const Eigen::VectorXd& squares_per_output) const {
  const Eigen::VectorXd& mask = *mask_;
  const Eigen::VectorXd squares = weights.cwiseAbs2();
  // Biases keep their (zero) penalty; every layer the pooled level.
  const double level = Alpha(mask.dot(determined), mask.dot(squares), noise);
  Eigen::VectorXd next = mask * level;
  const ScaledNet& net = *net_;
  ScaleByOutputNoise(squares_per_output, &next);
  if (net.num_transitions() < 2) return next;
  // The first layer: each input by its own γ per Σ w², relative to the
  // layer's.
  const auto first = static_cast<Eigen::Index>(net.weight_offset(0));
  const auto rows = static_cast<Eigen::Index>(net.rows(0));
  const auto cols = static_cast<Eigen::Index>(net.cols(0));
  const double layer = Alpha(determined.segment(first, rows * cols).sum(),
                             squares.segment(first, rows * cols).sum(), 1.0);
  for (Eigen::Index c = 0; c < cols; ++c) {
    const Eigen::Index at = first + c * rows;
    const double own = Alpha(determined.segment(at, rows).sum(),
                             squares.segment(at, rows).sum(), 1.0);
    next.segment(at, rows).setConstant(
        std::clamp(level * own / layer, kMinAlpha, kMaxAlpha));
  }
  return next;
}

}  // namespace lm
}  // namespace kelvane
