#include "lm/dense_cholesky_solver.h"

#include "simd/kernels.h"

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
  const simd::Kernels& kernels = simd::Active();
  if (!kernels.cholesky(system_)) return false;
  *step = -equations.jtr;
  kernels.cholesky_solve(system_, *step);
  // The exact solution: -δᵀg - δᵀJᵀJδ/2 = δᵀ(λDδ - g)/2.
  *predicted =
      0.5 * step->dot(damping * diagonal.cwiseProduct(*step) - equations.jtr);
  return true;
}

}  // namespace lm
}  // namespace kelvane
