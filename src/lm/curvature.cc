#include "lm/curvature.h"

#include <algorithm>

#include "simd/kernels.h"

namespace kelvane {
namespace lm {

bool Curvature::Factor(const Eigen::MatrixXd& penalised) {
  // Directions the data leave undetermined (the bias of a saturated unit)
  // get the least jitter that makes B positive definite.
  const double scale = std::max(penalised.diagonal().maxCoeff(), 1e-300);
  for (double jitter : {0.0, 1e-12, 1e-9, 1e-6}) {
    factor_ = penalised;
    factor_.diagonal().array() += jitter * scale;
    if (!simd::Active().cholesky(factor_)) continue;
    factor_.triangularView<Eigen::StrictlyUpper>().setZero();
    return true;
  }
  return false;
}

Eigen::VectorXd Curvature::InverseDiagonal() const {
  // B⁻¹ = L⁻ᵀ L⁻¹: its diagonal holds the squared column norms of L⁻¹.
  Eigen::MatrixXd inverse;
  simd::Active().lower_inverse(factor_, &inverse);
  return inverse.colwise().squaredNorm().transpose();
}

Eigen::MatrixXd Curvature::Inverse() const {
  const simd::Kernels& kernels = simd::Active();
  Eigen::MatrixXd inverse;
  kernels.lower_inverse(factor_, &inverse);
  // L⁻ᵀ L⁻¹ as a product of the triangular inverse with its transpose.
  Eigen::MatrixXd out;
  kernels.lower_gram(inverse, &out);
  return out;
}

}  // namespace lm
}  // namespace kelvane
