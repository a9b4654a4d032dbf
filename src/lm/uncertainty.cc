#include "lm/uncertainty.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

#include "lm/curvature.h"
#include "lm/evidence.h"

namespace kelvane {
namespace lm {
namespace {

// Directions of B below this share of its largest eigenvalue are ones the
// data leave undetermined (the bias of a saturated unit against the next
// layer's, which move predictions together): their inverse is rounding
// noise, large enough to swamp every other direction's variance.
constexpr double kUndetermined = 1e-12;

// The linear part of FoldScaling (without the targets' offsets, which
// would cancel in a difference at a rounding error of the offset's size)
// applied to every column: d w_raw / d w times each column.
Eigen::MatrixXd FoldColumns(const ScaledNet& net, Scaling linear,
                            const Eigen::MatrixXd& columns) {
  std::fill(linear.target_offset.begin(), linear.target_offset.end(), 0.0);
  const auto p = static_cast<Eigen::Index>(net.num_parameters());
  Eigen::MatrixXd out(p, columns.cols());
  for (Eigen::Index c = 0; c < columns.cols(); ++c) {
    const std::vector<double> folded = FoldScaling(net, linear, columns.col(c));
    out.col(c) = Eigen::Map<const Eigen::VectorXd>(folded.data(), p);
  }
  return out;
}

// The largest absolute row sum, a bound on the largest eigenvalue.
double RowSumNorm(const Eigen::MatrixXd& symmetric) {
  return symmetric.cwiseAbs().rowwise().sum().maxCoeff();
}

// Power steps that estimate a largest eigenvalue, and how far below the
// true value the estimate may fall for B's condition number to be taken
// as below 1 / kUndetermined.
constexpr int kPowerSteps = 30;
constexpr double kEstimateMargin = 100.0;

// The largest eigenvalue of a symmetric positive semi-definite matrix, from
// below: the Rayleigh quotient after kPowerSteps power steps (O(P²) each)
// from a fixed start that no structured direction is orthogonal to.
double LargestEigenvalue(const Eigen::MatrixXd& m) {
  Eigen::VectorXd v(m.rows());
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    v(i) = std::sin(1.0 + static_cast<double>(i));
  }
  v.normalize();
  double value = 0.0;
  for (int step = 0; step < kPowerSteps; ++step) {
    const Eigen::VectorXd w = m * v;
    value = v.dot(w);
    const double norm = w.norm();
    if (!(norm > 0.0)) break;
    v = w / norm;
  }
  return value;
}

// Whether B's condition number is below 1 / kUndetermined: at once where
// the product of the row-sum norms (an upper bound, O(P²)) says so, else
// by power steps on B and its inverse, with a margin for their falling
// short. The bound alone trips on most penalised fits, and the
// eigendecomposition it then calls for costs several Cholesky inverses.
bool WellConditioned(const Eigen::MatrixXd& b, const Eigen::MatrixXd& inverse) {
  if (RowSumNorm(b) * RowSumNorm(inverse) * kUndetermined < 1.0) return true;
  const double estimate = LargestEigenvalue(b) * LargestEigenvalue(inverse);
  return estimate * kEstimateMargin * kUndetermined < 1.0;
}

// B⁻¹ from its Cholesky inverse where B is well conditioned; else the
// pseudo-inverse over the directions the data determine.
Eigen::MatrixXd DeterminedInverse(const Eigen::MatrixXd& lower,
                                  const Eigen::MatrixXd& inverse) {
  const Eigen::MatrixXd b = lower.selfadjointView<Eigen::Lower>();
  if (WellConditioned(b, inverse)) return inverse;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(b);
  const Eigen::VectorXd& values = eigen.eigenvalues();
  const double floor = kUndetermined * values.cwiseAbs().maxCoeff();
  const Eigen::VectorXd kept =
      (values.array() > floor).select(values.cwiseInverse(), 0.0);
  return eigen.eigenvectors() * kept.asDiagonal() *
         eigen.eigenvectors().transpose();
}

}  // namespace

bool ComputeUncertainty(const ScaledNet& net, const Scaling& scaling,
                        const NormalEquations& penalised,
                        const Eigen::VectorXd& penalty, double count,
                        Uncertainty* out) {
  Curvature curvature;
  if (!curvature.Factor(penalised.jtj)) return false;
  const Eigen::MatrixXd inverse = curvature.Inverse();
  out->effective_parameters =
      DeterminedParameters(penalty, inverse.diagonal()).sum();
  const auto m = static_cast<double>(net.num_outputs());
  const double residual_freedom = count * m - out->effective_parameters;
  if (!(residual_freedom >= 1.0)) {
    // No residual is left to tell the noise from the fit: any spread
    // given would be made up.
    out->covariance.clear();
    out->noise_variance.assign(net.num_outputs(),
                               std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  // σ² of the objective (Σr² / (N m − γ) for squared error; a robust
  // loss's, see NoiseLevel), and each output's noise scaled alike: by
  // Huber's variance factor of one residual over the plain mean square.
  const double noise = NoiseLevel(penalised, count * m, residual_freedom);
  const double mean_slope = FlooredInfluenceSlope(penalised) / (count * m);
  const double robust = penalised.sum_squares > 0.0 && mean_slope > 0.0
                            ? penalised.influence / (mean_slope * mean_slope) /
                                  penalised.sum_squares
                            : 1.0;
  // Covariance in training units, then carried to the raw weights: A C Aᵀ
  // with A the fold's linear part, symmetric to the last bit.
  const Eigen::MatrixXd half = FoldColumns(
      net, scaling, noise * DeterminedInverse(penalised.jtj, inverse));
  Eigen::MatrixXd raw = FoldColumns(net, scaling, half.transpose());
  raw = 0.5 * (raw + raw.transpose()).eval();
  out->covariance.assign(raw.data(), raw.data() + raw.size());
  out->noise_variance.clear();
  for (size_t j = 0; j < net.num_outputs(); ++j) {
    const double ts = scaling.target_scale[j];
    const double freedom = std::max(count - out->effective_parameters / m, 1.0);
    out->noise_variance.push_back(
        robust * penalised.output_squares[static_cast<Eigen::Index>(j)] /
        freedom / ts / ts);
  }
  return true;
}

}  // namespace lm
}  // namespace kelvane
