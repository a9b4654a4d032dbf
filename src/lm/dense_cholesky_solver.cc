#include "lm/dense_cholesky_solver.h"

#include <Eigen/Cholesky>

namespace kelvane {
namespace lm {

bool DenseCholeskySolver::Solve(const NormalEquations& equations,
                                double damping,
                                const Eigen::VectorXd& diagonal,
                                Eigen::VectorXd* step) {
  // Only the lower triangle of JᵀJ is formed; the factorisation reads no
  // other.
  system_ = equations.jtj;
  system_.diagonal() += damping * diagonal;
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> cholesky(system_);
  if (cholesky.info() != Eigen::Success) return false;
  *step = -equations.jtr;
  cholesky.solveInPlace(*step);
  return true;
}

}  // namespace lm
}  // namespace kelvane
