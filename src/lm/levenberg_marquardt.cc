/*
 * Lowers the source's objective by damped steps. Step refreshes the equations only when the point
 * or the data moved, then tries one λ after another on that same linearisation: a solve gives a
 * step and its predicted decrease, Cost at the trial point gives the actual one, and the two
 * decide both acceptance and the next λ. fresh_ says whether equations_ belongs to weights_; an
 * accepted step clears it, while current_ already holds the new point's cost.
 */
#include "lm/levenberg_marquardt.h"

#include <algorithm>
#include <cmath>

namespace kelvane {
namespace lm {
namespace {

// λ stays where the factorisation means something, relative to the
// curvature's scale (which grows with the samples' total weight): above,
// the step is zero to working precision; below, λD no longer regularises
// anything.
constexpr double kMinDamping = 1e-16;
constexpr double kMaxDamping = 1e32;

}  // namespace

LevenbergMarquardt::LevenbergMarquardt(NormalEquationSource* source,
                                       const LevenbergMarquardtOptions& options)
    : source_(source),
      options_(options),
      solver_(MakeStepSolver(options.linear_solver)) {}

void LevenbergMarquardt::SetWeights(const Eigen::VectorXd& weights) {
  weights_ = weights;
  fresh_ = false;
}

void LevenbergMarquardt::Refresh() {
  if (fresh_) return;
  if (solver_->needs_normal_equations()) {
    source_->Evaluate(weights_.data(), &equations_);
  } else {
    source_->EvaluateGradient(weights_.data(), &equations_);
  }
  current_ = equations_;  // its summary
  fresh_ = true;
}

double LevenbergMarquardt::gradient_norm() const {
  return equations_.jtr.size() == 0 ? 0.0
                                    : equations_.jtr.lpNorm<Eigen::Infinity>();
}

void LevenbergMarquardt::PrepareDamping() {
  const Eigen::VectorXd curvature = equations_.Diagonal();
  diagonal_.setOnes(curvature.size());
  // The floor keeps the scale, and with it λ and its bounds, positive where the curvature
  // vanishes. With the default options and a largest entry of 50, the first λ is 1e-3 * 50 = 0.05.
  scale_ = std::max(curvature.maxCoeff(), options_.min_diagonal);
  if (damping_) return;
  damping_ = Clamped(options_.initial_damping * scale_);
}

double LevenbergMarquardt::Clamped(double damping) const {
  return std::clamp(damping, kMinDamping * scale_, kMaxDamping * scale_);
}

void LevenbergMarquardt::Accept(const CostSummary& trial, StepReport* report) {
  weights_.swap(trial_);
  current_ = trial;
  fresh_ = false;
  report->accepted = true;
  report->step_norm = step_.lpNorm<Eigen::Infinity>();
}

void LevenbergMarquardt::RaiseDamping() {
  // Successive rejections multiply λ by 2, 4, 8: by 64 after three, until the upper bound holds
  // it.
  damping_ = Clamped(*damping_ * growth_);
  growth_ *= 2.0;
}

LevenbergMarquardt::StepReport LevenbergMarquardt::Step() {
  Refresh();
  StepReport report;
  if (equations_.jtr.size() == 0) return report;
  PrepareDamping();
  // weights_ changes only in Accept, so all products of a Step refer to the point where the
  // gradient was taken.
  const StepSolver::Product product = [this](const Eigen::VectorXd& v,
                                             Eigen::VectorXd* out) {
    out->resize(v.size());
    source_->Product(weights_.data(), v.data(), out->data());
  };
  for (; report.rejections <= options_.max_rejections; ++report.rejections) {
    double predicted = 0.0;
    if (!solver_->Solve(equations_, *damping_, diagonal_, product, &step_,
                        &predicted)) {
      RaiseDamping();
      continue;
    }
    trial_ = weights_ + step_;
    const CostSummary trial = source_->Cost(trial_.data());
    const double actual = current_.cost - trial.cost;
    // Comparisons false for NaN reject a trial whose objective overflowed.
    if (predicted > 0.0 && actual > 0.0 && std::isfinite(trial.cost)) {
      // A gain ratio of 1 gives t = 1 and divides λ by 3; 0.5 gives t = 0 and keeps λ; near 0, t
      // nears -1 and λ almost doubles.
      const double t = 2.0 * (actual / predicted) - 1.0;
      damping_ = Clamped(*damping_ * std::max(1.0 / 3.0, 1.0 - t * t * t));
      growth_ = 2.0;
      Accept(trial, &report);
      return report;
    }
    RaiseDamping();
  }
  report.rejections = options_.max_rejections + 1;
  return report;
}

}  // namespace lm
}  // namespace kelvane
