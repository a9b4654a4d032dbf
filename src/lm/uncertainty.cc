#include "lm/uncertainty.h"

#include <algorithm>
#include <limits>

#include "lm/curvature.h"
#include "lm/evidence.h"

namespace kelvane {
namespace lm {
namespace {

// The linear part of FoldScaling applied to every column: d w_raw / d w
// times each column.
Eigen::MatrixXd FoldColumns(const ScaledNet& net, const Scaling& scaling,
                            const Eigen::MatrixXd& columns) {
  const auto p = static_cast<Eigen::Index>(net.num_parameters());
  const std::vector<double> origin =
      FoldScaling(net, scaling, Eigen::VectorXd::Zero(p));
  const Eigen::Map<const Eigen::VectorXd> shift(origin.data(), p);
  Eigen::MatrixXd out(p, columns.cols());
  for (Eigen::Index c = 0; c < columns.cols(); ++c) {
    const std::vector<double> folded =
        FoldScaling(net, scaling, columns.col(c));
    out.col(c) = Eigen::Map<const Eigen::VectorXd>(folded.data(), p) - shift;
  }
  return out;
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
  // with A the fold's linear part.
  const Eigen::MatrixXd half = FoldColumns(net, scaling, noise * inverse);
  const Eigen::MatrixXd raw =
      FoldColumns(net, scaling, half.transpose()).transpose();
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
