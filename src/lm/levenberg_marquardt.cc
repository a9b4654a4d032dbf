#include "lm/levenberg_marquardt.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>

namespace kelvane {
namespace lm {
namespace {

// λ stays where the factorisation means something: above, the step is
// zero to working precision; below, λD no longer regularises anything.
constexpr double kMinDamping = 1e-16;
constexpr double kMaxDamping = 1e32;

double Clamped(double damping) {
  return std::min(std::max(damping, kMinDamping), kMaxDamping);
}

}  // namespace

LevenbergMarquardt::LevenbergMarquardt(
    NormalEquationSource* source, const LevenbergMarquardtOptions& options)
    : source_(source), options_(options) {}

void LevenbergMarquardt::SetWeights(const Eigen::VectorXd& weights) {
  weights_ = weights;
  fresh_ = false;
}

void LevenbergMarquardt::Refresh() {
  if (fresh_) return;
  source_->Evaluate(weights_.data(), &equations_);
  cost_ = equations_.cost;
  sum_squares_ = equations_.sum_squares;
  fresh_ = true;
}

double LevenbergMarquardt::gradient_norm() const {
  return equations_.jtr.size() == 0 ? 0.0
                                    : equations_.jtr.lpNorm<Eigen::Infinity>();
}

LevenbergMarquardt::StepReport LevenbergMarquardt::Step() {
  Refresh();
  StepReport report;
  const Eigen::MatrixXd& a = equations_.jtj;
  const Eigen::VectorXd& g = equations_.jtr;
  const Eigen::Index p = a.rows();
  if (p == 0) return report;

  if (options_.marquardt_scaling) {
    diagonal_ = a.diagonal().cwiseMax(options_.min_diagonal)
                    .cwiseMin(options_.max_diagonal);
  } else {
    diagonal_.setOnes(p);
  }
  if (damping_ < 0.0) {
    damping_ = options_.initial_damping *
               (options_.marquardt_scaling
                    ? 1.0
                    : std::max(a.diagonal().maxCoeff(), options_.min_diagonal));
    damping_ = Clamped(damping_);
  }

  for (; report.rejections <= options_.max_rejections; ++report.rejections) {
    system_ = a;
    system_.diagonal() += damping_ * diagonal_;
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> cholesky(system_);
    if (cholesky.info() != Eigen::Success) {
      damping_ = Clamped(damping_ * growth_);
      growth_ *= 2.0;
      continue;
    }
    step_ = -g;
    cholesky.solveInPlace(step_);
    // Reduction the local model predicts: -δᵀg - δᵀAδ/2 = δᵀ(λDδ - g)/2.
    const double predicted =
        0.5 * step_.dot(damping_ * diagonal_.cwiseProduct(step_) - g);
    trial_ = weights_ + step_;
    const CostSummary trial = source_->Cost(trial_.data());
    const double actual = cost_ - trial.cost;
    if (predicted > 0.0 && actual > 0.0 && std::isfinite(trial.cost)) {
      const double ratio = actual / predicted;
      const double t = 2.0 * ratio - 1.0;
      damping_ = Clamped(damping_ * std::max(1.0 / 3.0, 1.0 - t * t * t));
      growth_ = 2.0;
      weights_.swap(trial_);
      cost_ = trial.cost;
      sum_squares_ = trial.sum_squares;
      fresh_ = false;
      report.accepted = true;
      report.step_norm = step_.lpNorm<Eigen::Infinity>();
      return report;
    }
    damping_ = Clamped(damping_ * growth_);
    growth_ *= 2.0;
  }
  report.rejections = options_.max_rejections + 1;
  return report;
}

}  // namespace lm
}  // namespace kelvane
