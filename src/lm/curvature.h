#ifndef KELVANE_LM_CURVATURE_H_
#define KELVANE_LM_CURVATURE_H_

#include <Eigen/Core>

namespace kelvane {
namespace lm {

// The penalised Gauss–Newton curvature B = JᵀJ + diag(penalty) at a point,
// factored once: its inverse's diagonal counts the well-determined
// parameters (the evidence framework's γ_k = 1 - penalty_k·(B⁻¹)_kk), and
// its inverse is the covariance of the weights up to the noise variance.
class Curvature {
 public:
  // penalised: the lower triangle of B = JᵀJ + diag(penalty) itself (the
  // normal equations of a PenalizedNormalEquationSource). False when B is
  // not positive definite (too little data and too little penalty).
  bool Factor(const Eigen::MatrixXd& penalised);

  // Diagonal of B⁻¹.
  Eigen::VectorXd InverseDiagonal() const;
  // B⁻¹, both triangles.
  Eigen::MatrixXd Inverse() const;

 private:
  Eigen::MatrixXd factor_;  // lower Cholesky factor L of B
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_CURVATURE_H_
