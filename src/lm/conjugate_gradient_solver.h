#ifndef KELVANE_LM_CONJUGATE_GRADIENT_SOLVER_H_
#define KELVANE_LM_CONJUGATE_GRADIENT_SOLVER_H_

#include <Eigen/Core>

#include "lm/step_solver.h"

namespace kelvane {
namespace lm {

// The step without JᵀJ: preconditioned conjugate gradients on
// (JᵀJ + λD) δ = −g, each iteration one product with JᵀJ (a forward and a
// backward pass over the samples, never forming J or JᵀJ), preconditioned
// by the diagonal of JᵀJ + λD. Truncated as trust-region Newton–CG
// methods truncate it: at a residual of `tolerance` times the gradient's
// norm, or after max_iterations; the model's predicted reduction accounts
// for the residual left.
class ConjugateGradientSolver : public StepSolver {
 public:
  explicit ConjugateGradientSolver(double tolerance = 1e-2,
                                   int max_iterations = 250)
      : tolerance_(tolerance), max_iterations_(max_iterations) {}

  bool Solve(const NormalEquations& equations, double damping,
             const Eigen::VectorXd& diagonal, const Product& product,
             Eigen::VectorXd* step, double* predicted) override;
  bool needs_normal_equations() const override { return false; }

 private:
  double tolerance_;
  int max_iterations_;
  Eigen::VectorXd residual_, direction_, preconditioned_, product_;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_CONJUGATE_GRADIENT_SOLVER_H_
