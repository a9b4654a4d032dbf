#include "lm/curvature.h"

#include <Eigen/Cholesky>
#include <algorithm>

namespace kelvane {
namespace lm {

bool Curvature::Factor(const Eigen::MatrixXd& penalised) {
  // Directions the data leave undetermined (the bias of a saturated unit)
  // get the least jitter that makes B positive definite.
  const double scale = std::max(penalised.diagonal().maxCoeff(), 1e-300);
  for (double jitter : {0.0, 1e-12, 1e-9, 1e-6}) {
    factor_ = penalised;
    factor_.diagonal().array() += jitter * scale;
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> cholesky(factor_);
    if (cholesky.info() != Eigen::Success) continue;
    factor_.triangularView<Eigen::StrictlyUpper>().setZero();
    return true;
  }
  return false;
}

Eigen::VectorXd Curvature::InverseDiagonal() const {
  // B⁻¹ = L⁻ᵀ L⁻¹: its diagonal holds the squared column norms of L⁻¹.
  const Eigen::Index p = factor_.rows();
  Eigen::MatrixXd inverse = Eigen::MatrixXd::Identity(p, p);
  factor_.triangularView<Eigen::Lower>().solveInPlace(inverse);
  return inverse.colwise().squaredNorm().transpose();
}

Eigen::MatrixXd Curvature::Inverse() const {
  const Eigen::Index p = factor_.rows();
  Eigen::MatrixXd inverse = Eigen::MatrixXd::Identity(p, p);
  factor_.triangularView<Eigen::Lower>().solveInPlace(inverse);
  // L⁻ᵀ L⁻¹ as a product of the triangular inverse with its transpose.
  Eigen::MatrixXd out(p, p);
  out.noalias() = inverse.transpose() * inverse.triangularView<Eigen::Lower>();
  return out;
}

}  // namespace lm
}  // namespace kelvane
