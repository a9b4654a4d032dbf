#ifndef KELVANE_LM_LEVENBERG_MARQUARDT_H_
#define KELVANE_LM_LEVENBERG_MARQUARDT_H_

#include <Eigen/Core>

#include "lm/normal_equation_source.h"
#include "lm/normal_equations.h"

namespace kelvane {
namespace lm {

struct LevenbergMarquardtOptions {
  // Damping matrix: the diagonal of JᵀJ clamped to [min_diagonal,
  // max_diagonal] (Marquardt), or the identity.
  bool marquardt_scaling = false;
  double min_diagonal = 1e-6;
  double max_diagonal = 1e32;
  // First damping, relative to the damping matrix's largest entry.
  double initial_damping = 1e-3;
  // Trial steps one Step() may reject before it gives up.
  int max_rejections = 12;
};

// The step logic, once for every trainer: solve (JᵀJ + λD) δ = −Jᵀr by
// Cholesky, accept when the trial point lowers the objective, and update λ
// from the gain ratio by Nielsen's rule (a failed factorisation counts as a
// rejection). The normal equations come from a NormalEquationSource, so the
// same loop trains on local threads, on mini-batches or on a cluster.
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
  double cost() const { return cost_; }
  double sum_squares() const { return sum_squares_; }
  const NormalEquations& equations() const { return equations_; }
  double damping() const { return damping_; }
  // Largest |gradient| entry at the current point (after Refresh).
  double gradient_norm() const;

 private:
  NormalEquationSource* source_;
  LevenbergMarquardtOptions options_;
  Eigen::VectorXd weights_;
  Eigen::VectorXd trial_;
  Eigen::VectorXd step_;
  Eigen::VectorXd diagonal_;
  Eigen::MatrixXd system_;
  NormalEquations equations_;
  double cost_ = 0.0;
  double sum_squares_ = 0.0;
  double damping_ = -1.0;  // not yet set
  double growth_ = 2.0;    // Nielsen's ν
  bool fresh_ = false;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_LEVENBERG_MARQUARDT_H_
