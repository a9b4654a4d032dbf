#ifndef KELVANE_LM_NORMAL_EQUATIONS_H_
#define KELVANE_LM_NORMAL_EQUATIONS_H_

#include <cstddef>

#include <Eigen/Core>

namespace kelvane {
namespace lm {

// The Gauss–Newton normal equations of a weighted least-squares objective
// F(w) = 1/2 sum rho_i at one point: JᵀJ (lower triangle only; the upper is
// left as it was), the gradient Jᵀr, F itself, the plain sum of squared
// residuals and the number of samples they cover. They add up over any
// partition of the samples.
//
// Without JᵀJ (matrix-free steps, which ask for products with it instead),
// jtj is empty and `diagonal` holds JᵀJ's diagonal.
struct NormalEquations {
  Eigen::MatrixXd jtj;
  Eigen::VectorXd diagonal;  // matrix-free only
  Eigen::VectorXd jtr;
  double cost = 0.0;
  double sum_squares = 0.0;
  size_t count = 0;

  // Zeros, sized for num_parameters weights (allocates only on a new size);
  // without the P x P matrix when matrix_free.
  void Reset(Eigen::Index num_parameters, bool matrix_free = false) {
    if (matrix_free) {
      jtj.resize(0, 0);
      diagonal.setZero(num_parameters);
    } else {
      jtj.setZero(num_parameters, num_parameters);
      diagonal.resize(0);
    }
    jtr.setZero(num_parameters);
    cost = 0.0;
    sum_squares = 0.0;
    count = 0;
  }

  bool matrix_free() const { return jtj.size() == 0; }
  // JᵀJ's diagonal either way.
  Eigen::VectorXd Diagonal() const {
    return matrix_free() ? diagonal : Eigen::VectorXd(jtj.diagonal());
  }

  void Add(const NormalEquations& other) {
    if (!matrix_free()) jtj.triangularView<Eigen::Lower>() += other.jtj;
    if (diagonal.size() > 0) diagonal += other.diagonal;
    jtr += other.jtr;
    cost += other.cost;
    sum_squares += other.sum_squares;
    count += other.count;
  }
};

// F alone, with the plain sum of squares and the sample count.
struct CostSummary {
  double cost = 0.0;
  double sum_squares = 0.0;
  size_t count = 0;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_NORMAL_EQUATIONS_H_
