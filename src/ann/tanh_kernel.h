#ifndef KELVANE_ANN_TANH_KERNEL_H_
#define KELVANE_ANN_TANH_KERNEL_H_

#include <Eigen/Core>

namespace kelvane {
namespace ann {

// The hidden-layer activation is the one thing in which the network paths
// differ, so the network core takes it as a policy: one of the tags below,
// whose kernels (network_kernels.h) are compiled for each instruction-set
// level.

// The C library's tanh, element by element, for double: the reference
// rounding of the evaluation and training paths that callers reproduce bit
// for bit. For float, Eigen's vectorised (clamped rational) approximation.
struct LibmTanh {};

// Vectorised tanh for the fast paths: a double kernel within 1 ulp at the
// widest vector of the level (vector_tanh.h); for float, Eigen's kernel as
// above.
struct VectorTanh {
  // n values in place, with the kernel of the process's level; exposed for
  // measurement against the C library.
  static void ApplyArray(double* data, Eigen::Index n);
};

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_TANH_KERNEL_H_
