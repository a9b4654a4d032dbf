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

double Evidence::Alpha(double gamma, double norm, double noise) {
  return std::clamp(gamma / std::max(norm, 1e-300) * noise, kMinAlpha,
                    kMaxAlpha);
}

bool Evidence::Reestimate(const NormalEquations& equations,
                          const Eigen::VectorXd& penalty,
                          const Eigen::VectorXd& weights, double cost,
                          Update* out) {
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
  // The data's part of the objective, twice: Σr² for squared error, Σρ
  // for a robust loss (which discounts outliers here too).
  const double data = 2.0 * cost - penalty.dot(weights.cwiseAbs2());
  const double noise = std::max(data, 0.0) / residual_freedom;
  Eigen::VectorXd next;
  if (diagonal_only) {
    // One penalty for all weights: the diagonal approximation of γ is too
    // rough to share out among groups.
    const Eigen::VectorXd& mask = *mask_;
    next = mask *
           Alpha(mask.dot(determined), mask.dot(weights.cwiseAbs2()), noise);
  } else {
    next = GroupPenalties(determined, weights, noise);
  }
  out->moved =
      ((next - penalty).array().abs() > 1e-2 * penalty.array().abs()).any();
  out->penalty = std::move(next);
  out->effective_parameters = gamma;
  return true;
}

Eigen::VectorXd Evidence::GroupPenalties(const Eigen::VectorXd& determined,
                                         const Eigen::VectorXd& weights,
                                         double noise) const {
  // Biases keep their (zero) penalty.
  Eigen::VectorXd next = Eigen::VectorXd::Zero(weights.size());
  const auto update = [&](Eigen::Index first, Eigen::Index size) {
    next.segment(first, size)
        .setConstant(Alpha(determined.segment(first, size).sum(),
                           weights.segment(first, size).squaredNorm(), noise));
  };
  const ScaledNet& net = *net_;
  for (size_t t = 0; t < net.num_transitions(); ++t) {
    const auto first = static_cast<Eigen::Index>(net.weight_offset(t));
    const auto rows = static_cast<Eigen::Index>(net.rows(t));
    const auto cols = static_cast<Eigen::Index>(net.cols(t));
    if (t == 0 && net.num_transitions() > 1) {
      for (Eigen::Index c = 0; c < cols; ++c) update(first + c * rows, rows);
    } else {
      update(first, rows * cols);
    }
  }
  return next;
}

}  // namespace lm
}  // namespace kelvane
