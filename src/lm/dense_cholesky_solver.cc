#include "lm/dense_cholesky_solver.h"

#include <Eigen/Cholesky>

namespace kelvane {
namespace lm {

bool DenseCholeskySolver::Solve(const NormalEquations& equations,
                                double damping, const Eigen::VectorXd& diagonal,
                                const Product& /*product*/,
                                Eigen::VectorXd* step, double* predicted) {
  // Only the lower triangle of JᵀJ is formed; the factorisation reads no
  // other.
  system_ = equations.jtj;
  system_.diagonal() += damping * diagonal;
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> cholesky(system_);
  if (cholesky.info() != Eigen::Success) return false;
  *step = -equations.jtr;
  cholesky.solveInPlace(*step);
  // The exact solution: -δᵀg - δᵀJᵀJδ/2 = δᵀ(λDδ - g)/2.
  *predicted =
      0.5 * step->dot(damping * diagonal.cwiseProduct(*step) - equations.jtr);
  return true;
}

}  // namespace lm
}  // namespace kelvane
