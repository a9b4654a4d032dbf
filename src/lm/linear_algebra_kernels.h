/*
 * Forms normal equations and factors, solves and inverts them with Eigen. The Jacobian has a row
 * per parameter and a column per residual, and symmetric sums fill the lower triangle only.
 * Cholesky's factor feeds CholeskySolve and LowerInverse; LowerGram of that inverse is the inverse
 * of the factored matrix.
 */
#ifndef KELVANE_LM_LINEAR_ALGEBRA_KERNELS_H_
#define KELVANE_LM_LINEAR_ALGEBRA_KERNELS_H_

// The trainer's dense linear algebra for the instruction-set level this
// translation unit is compiled for: included only by kernel_table.cc (see
// simd/kernels.h, which documents each).

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace kelvane {
namespace simd {
namespace KELVANE_SIMD_NAMESPACE {

using ConstMatrixRef = Eigen::Ref<const Eigen::MatrixXd>;
using ConstVectorRef = Eigen::Ref<const Eigen::VectorXd>;

inline void AddNormalEquations(const ConstMatrixRef& jacobian,
                               const ConstVectorRef& residual,
                               Eigen::MatrixXd* jtj, Eigen::VectorXd* jtr) {
  jtj->selfadjointView<Eigen::Lower>().rankUpdate(jacobian);
  jtr->noalias() += jacobian * residual;
}

inline void AddGradient(const ConstMatrixRef& jacobian,
                        const ConstVectorRef& residual,
                        Eigen::VectorXd* diagonal, Eigen::VectorXd* jtr) {
  *diagonal += jacobian.rowwise().squaredNorm();
  jtr->noalias() += jacobian * residual;
}

inline bool Cholesky(Eigen::Ref<Eigen::MatrixXd> matrix) {
  // Factoring through a Ref works in place: the lower triangle becomes L, or is partly overwritten
  // when a pivot is not positive and the result is false. The part above the diagonal keeps its
  // old values, so readers take a triangular view.
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> cholesky(matrix);
  return cholesky.info() == Eigen::Success;
}

inline void CholeskySolve(const ConstMatrixRef& factor,
                          Eigen::Ref<Eigen::VectorXd> rhs) {
  const auto lower = factor.triangularView<Eigen::Lower>();
  lower.solveInPlace(rhs);
  lower.transpose().solveInPlace(rhs);
}

inline void LowerInverse(const ConstMatrixRef& factor, Eigen::MatrixXd* out) {
  out->setIdentity(factor.rows(), factor.rows());
  factor.triangularView<Eigen::Lower>().solveInPlace(*out);
}

inline void LowerGram(const ConstMatrixRef& lower, Eigen::MatrixXd* out) {
  out->resize(lower.cols(), lower.cols());
  // The left operand is read in full, so entries above the diagonal must be zero, as LowerInverse
  // leaves them.
  out->noalias() = lower.transpose() * lower.triangularView<Eigen::Lower>();
}

}  // namespace KELVANE_SIMD_NAMESPACE
}  // namespace simd
}  // namespace kelvane

#endif  // KELVANE_LM_LINEAR_ALGEBRA_KERNELS_H_
