#ifndef KELVANE_LM_STEP_SOLVER_H_
#define KELVANE_LM_STEP_SOLVER_H_

#include <Eigen/Core>
#include <functional>

#include "lm/normal_equations.h"

namespace kelvane {
namespace lm {

// The linear algebra of one Levenberg–Marquardt trial: solve
// (JᵀJ + λD) δ = −Jᵀr for the step δ, and say how much the local model
// (F + gᵀδ + ½ δᵀJᵀJδ) predicts it lowers the objective. Dense Cholesky on
// formed normal equations is one answer; conjugate gradients on products
// with JᵀJ are the other.
class StepSolver {
 public:
  // out = JᵀJ v at the current point (JᵀJ here includes a penalty's
  // diagonal, as the normal equations do).
  using Product =
      std::function<void(const Eigen::VectorXd& v, Eigen::VectorXd* out)>;

  virtual ~StepSolver() = default;
  // False when the damped system cannot be solved (not positive definite):
  // the caller raises λ and tries again.
  virtual bool Solve(const NormalEquations& equations, double damping,
                     const Eigen::VectorXd& diagonal, const Product& product,
                     Eigen::VectorXd* step, double* predicted) = 0;
  // Whether Solve reads formed normal equations (JᵀJ); if not, it reads
  // JᵀJ's diagonal and takes products, and the source need not form JᵀJ.
  virtual bool needs_normal_equations() const = 0;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_STEP_SOLVER_H_
