#ifndef KELVANE_LM_LEVENBERG_MARQUARDT_H_
#define KELVANE_LM_LEVENBERG_MARQUARDT_H_

#include <Eigen/Core>
#include <memory>
#include <optional>

#include "lm/linear_solver.h"
#include "lm/normal_equation_source.h"
#include "lm/normal_equations.h"
#include "lm/step_solver.h"

namespace kelvane {
namespace lm {

struct LevenbergMarquardtOptions {
  // How each trial's linear system is solved (MakeStepSolver); a solver
  // that needs no formed normal equations has the source answer gradients
  // and products instead.
  LinearSolver linear_solver = LinearSolver::kDense;
  // First damping, relative to JᵀJ's largest diagonal entry (at least
  // min_diagonal). The damping matrix is the identity: Marquardt's scaled
  // diagonal converges far slower on these networks (bench/RESULTS.md).
  double initial_damping = 1e-3;
  double min_diagonal = 1e-6;
  // Trial steps one Step() may reject before it gives up.
  int max_rejections = 12;
};

// The step logic, once for every trainer: solve (JᵀJ + λI) δ = −Jᵀr (by
// the options' StepSolver), accept when the trial point
// lowers the objective, and update λ from the gain ratio by Nielsen's rule
// (a failed solve counts as a rejection). The normal equations come from a
// NormalEquationSource, so the same loop trains on local threads, on
// mini-batches or on a cluster.
class LevenbergMarquardt {
 public:
  struct StepReport {
    bool accepted = false;
    int rejections = 0;
    double step_norm = 0.0;  // largest |δ_i| of the accepted step
  };

  LevenbergMarquardt(NormalEquationSource* source,
                     const LevenbergMarquardtOptions& options);

  // Moves to w; the normal equations are evaluated at the next Step or
  // Refresh. The damping is kept (set on first use).
  void SetWeights(const Eigen::VectorXd& weights);
  // The source's data changed (another mini-batch): re-evaluate before the
  // next step.
  void Invalidate() { fresh_ = false; }
  // Evaluates the normal equations at the current point if they are stale.
  void Refresh();

  // One accepted step, or up to max_rejections rejected trials.
  StepReport Step();

  const Eigen::VectorXd& weights() const { return weights_; }
  // At the current point (after Refresh or a step).
  double cost() const { return current_.cost; }
  const CostSummary& summary() const { return current_; }
  // At the current point (after Refresh).
  const NormalEquations& equations() const { return equations_; }
  // The objective changed under the current point: edit(&equations)
  // rewrites the fresh equations, cost included, for the new one.
  template <typename F>
  void RewriteEquations(F&& edit) {
    edit(&equations_);
    current_.cost = equations_.cost;
  }
  // λ after the last step; 0 before the first.
  double damping() const { return damping_.value_or(0.0); }
  // Largest |gradient| entry at the current point (after Refresh).
  double gradient_norm() const;

 private:
  // λ on the first step: relative to JᵀJ's scale.
  void PrepareDamping();
  // Takes the trial point as the current one.
  void Accept(const CostSummary& trial, StepReport* report);
  // After a rejected trial: λ grows ever faster (Nielsen).
  void RaiseDamping();
  // λ within its bounds relative to the curvature's scale.
  double Clamped(double damping) const;

  NormalEquationSource* source_;
  LevenbergMarquardtOptions options_;
  std::unique_ptr<StepSolver> solver_;
  Eigen::VectorXd weights_;
  Eigen::VectorXd trial_;
  Eigen::VectorXd step_;
  Eigen::VectorXd diagonal_;
  NormalEquations equations_;
  CostSummary current_;
  std::optional<double> damping_;  // λ, set on the first step
  double scale_ = 1.0;             // of the damping: JᵀJ's largest entry
  double growth_ = 2.0;            // Nielsen's ν
  bool fresh_ = false;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_LEVENBERG_MARQUARDT_H_
