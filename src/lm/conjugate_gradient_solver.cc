#include "lm/conjugate_gradient_solver.h"

#include <algorithm>
#include <cmath>

namespace kelvane {
namespace lm {

bool ConjugateGradientSolver::Solve(const NormalEquations& equations,
                                    double damping,
                                    const Eigen::VectorXd& diagonal,
                                    const Product& product,
                                    Eigen::VectorXd* step, double* predicted) {
  const Eigen::VectorXd& g = equations.jtr;
  const Eigen::VectorXd damped = damping * diagonal;
  const Eigen::VectorXd inverse =
      (equations.Diagonal() + damped).cwiseMax(1e-300).cwiseInverse();
  step->setZero(g.size());
  residual_ = -g;  // of (JᵀJ + λD) δ = −g at δ = 0
  preconditioned_ = inverse.cwiseProduct(residual_);
  direction_ = preconditioned_;
  double rho = residual_.dot(preconditioned_);
  const double goal = tolerance_ * g.norm();
  for (int products = 0; products < max_iterations_ && residual_.norm() > goal;
       ++products) {
    product(direction_, &product_);
    product_ += damped.cwiseProduct(direction_);
    const double curvature = direction_.dot(product_);
    // The damped system is positive definite; anything else is rounding.
    if (!(curvature > 0.0)) break;
    const double length = rho / curvature;
    *step += length * direction_;
    residual_ -= length * product_;
    preconditioned_ = inverse.cwiseProduct(residual_);
    const double next = residual_.dot(preconditioned_);
    direction_ = preconditioned_ + (next / rho) * direction_;
    rho = next;
  }
  if (!step->allFinite()) return false;
  // With r = −g − (JᵀJ + λD)δ left over: −gᵀδ − ½δᵀJᵀJδ
  // = ½(−gᵀδ + δᵀr + λδᵀDδ).
  *predicted = 0.5 * (-g.dot(*step) + step->dot(residual_) +
                      step->dot(damped.cwiseProduct(*step)));
  return true;
}

}  // namespace lm
}  // namespace kelvane
