#ifndef KELVANE_LM_DENSE_CHOLESKY_SOLVER_H_
#define KELVANE_LM_DENSE_CHOLESKY_SOLVER_H_

#include <Eigen/Core>

#include "lm/step_solver.h"

namespace kelvane {
namespace lm {

// The step by Cholesky factorisation of the damped normal equations, in a
// P x P buffer reused from trial to trial.
class DenseCholeskySolver : public StepSolver {
 public:
  bool Solve(const NormalEquations& equations, double damping,
             const Eigen::VectorXd& diagonal, const Product& product,
             Eigen::VectorXd* step, double* predicted) override;
  bool needs_normal_equations() const override { return true; }

 private:
  Eigen::MatrixXd system_;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_DENSE_CHOLESKY_SOLVER_H_
