#ifndef KELVANE_ANN_TANH_KERNEL_H_
#define KELVANE_ANN_TANH_KERNEL_H_

#include <Eigen/Core>
#include <cmath>

namespace kelvane {
namespace ann {

// The hidden-layer activation is the one thing in which the network paths
// differ, so the network core takes it as a policy: a type with
// static void Apply(Matrix*) over all elements of a matrix in place.

// The C library's tanh, element by element, for double: the reference
// rounding of the evaluation and training paths that callers reproduce bit
// for bit. For float, Eigen's vectorised (clamped rational) approximation.
struct LibmTanh {
  static void Apply(Eigen::MatrixXd* values) {
    double* data = values->data();
    const Eigen::Index size = values->size();
    for (Eigen::Index k = 0; k < size; ++k) data[k] = std::tanh(data[k]);
  }
  static void Apply(Eigen::MatrixXf* values) {
    *values = values->array().tanh().matrix();
  }
};

// Vectorised tanh for the fast paths: SLEEF's 1-ulp double kernel at the
// widest vector the build targets; for float, Eigen's kernel as above.
struct VectorTanh {
  static void Apply(Eigen::MatrixXd* values);
  static void Apply(Eigen::MatrixXf* values) { LibmTanh::Apply(values); }
  // n values in place; exposed for measurement against the C library.
  static void ApplyArray(double* data, Eigen::Index n);
};

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_TANH_KERNEL_H_
