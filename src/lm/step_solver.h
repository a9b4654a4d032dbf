#ifndef KELVANE_LM_STEP_SOLVER_H_
#define KELVANE_LM_STEP_SOLVER_H_

#include <Eigen/Core>

#include "lm/normal_equations.h"

namespace kelvane {
namespace lm {

// The linear algebra of one Levenberg–Marquardt trial: solve
// (JᵀJ + λD) δ = −Jᵀr for the step δ. Dense Cholesky on formed normal
// equations is one answer; a matrix-free iterative solve is another.
class StepSolver {
 public:
  virtual ~StepSolver() = default;
  // False when the damped system cannot be solved (not positive definite):
  // the caller raises λ and tries again.
  virtual bool Solve(const NormalEquations& equations, double damping,
                     const Eigen::VectorXd& diagonal,
                     Eigen::VectorXd* step) = 0;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_STEP_SOLVER_H_
