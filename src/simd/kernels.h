#ifndef KELVANE_SIMD_KERNELS_H_
#define KELVANE_SIMD_KERNELS_H_

#include <Eigen/Core>
#include <cstddef>
#include <tuple>

#include "ann/network.h"
#include "simd/level.h"

namespace kelvane {
namespace simd {

// The network core's passes for one precision and activation; the members
// of ann::Network of the same name call these (and document them).
template <typename T, typename Tanh>
struct NetworkKernels {
  using Net = ann::Network<T, Tanh>;
  using Matrix = typename Net::Matrix;
  using Vector = typename Net::Vector;
  using ConstBlock = typename Net::ConstBlock;
  using Workspace = typename Net::Workspace;

  void (*layer)(const Eigen::Ref<const Matrix>& w,
                const Eigen::Ref<const Vector>& b, const ConstBlock& in,
                bool hidden, Matrix* out);
  void (*forward)(const Net& net, const T* parameters, const ConstBlock& inputs,
                  Workspace* workspace);
  void (*serve)(const Net& net, const T* parameters, const ConstBlock& inputs,
                Workspace* workspace);
  void (*jacobian)(const Net& net, const T* parameters,
                   const ConstBlock& inputs, Workspace* workspace, T* jacobian,
                   Eigen::Index stride, size_t output, bool first_weights);
  const Matrix& (*jacobian_vector_product)(const Net& net, const T* parameters,
                                           const T* v, const ConstBlock& inputs,
                                           Workspace* workspace);
  void (*add_vector_jacobian_product)(const Net& net, const T* parameters,
                                      const Matrix& u, const ConstBlock& inputs,
                                      Workspace* workspace, T* out);
};

using ConstMatrixRef = Eigen::Ref<const Eigen::MatrixXd>;
using ConstVectorRef = Eigen::Ref<const Eigen::VectorXd>;

// Every hot kernel, compiled for one instruction-set level. Each level's
// table is built from the same templates (kernel_table.cc) in code compiled
// for that level alone and kept apart from every other level's, Eigen's
// and the standard library's instantiations included (see CMakeLists.txt);
// everything that calls them is compiled once. A new kernel is a member
// here, a template in a kernel header and an entry in kernel_table.cc.
struct Kernels {
  Level level;
  // Eigen's packet width in doubles and in floats as this level's code was
  // compiled, from a shared template's copy in that code: what the code
  // that runs was built for.
  int (*double_lanes)();
  int (*float_lanes)();

  std::tuple<NetworkKernels<double, ann::LibmTanh>,
             NetworkKernels<double, ann::VectorTanh>,
             NetworkKernels<float, ann::LibmTanh>,
             NetworkKernels<float, ann::VectorTanh>>
      networks;

  // The vectorised double tanh of n values in place.
  void (*vector_tanh)(double* values, Eigen::Index n);

  // A block of Jacobian rows (one column of `jacobian` per residual) into
  // the normal equations: jtj's lower triangle += J Jᵀ, jtr += J r.
  void (*add_normal_equations)(const ConstMatrixRef& jacobian,
                               const ConstVectorRef& residual,
                               Eigen::MatrixXd* jtj, Eigen::VectorXd* jtr);
  // The same block for matrix-free steps: diagonal += the squared norm of
  // each row of `jacobian`, jtr += J r.
  void (*add_gradient)(const ConstMatrixRef& jacobian,
                       const ConstVectorRef& residual,
                       Eigen::VectorXd* diagonal, Eigen::VectorXd* jtr);

  // The lower Cholesky factor L of the symmetric matrix whose lower
  // triangle `matrix` holds, in place of that triangle; false when the
  // matrix is not positive definite.
  bool (*cholesky)(Eigen::Ref<Eigen::MatrixXd> matrix);
  // Solves L Lᵀ x = rhs in place, with L in the lower triangle of `factor`.
  void (*cholesky_solve)(const ConstMatrixRef& factor,
                         Eigen::Ref<Eigen::VectorXd> rhs);
  // L⁻¹ for the lower triangle L of `factor` (the upper triangle of the
  // result is zero).
  void (*lower_inverse)(const ConstMatrixRef& factor, Eigen::MatrixXd* out);
  // Mᵀ M for lower-triangular M, both triangles.
  void (*lower_gram)(const ConstMatrixRef& lower, Eigen::MatrixXd* out);
  // out[k] = g_kᵀ C g_k for each column g_k of `gradients`; `product`
  // is scratch space.
  void (*quadratic_forms)(const ConstMatrixRef& covariance,
                          const ConstMatrixRef& gradients,
                          Eigen::MatrixXd* product, double* out);

  template <typename T, typename Tanh>
  const NetworkKernels<T, Tanh>& network() const {
    return std::get<NetworkKernels<T, Tanh>>(networks);
  }
};

// The table of the level this process runs: the highest level the
// processor supports, capped by the environment variable KELVANE_SIMD
// (baseline, avx2 or avx512), chosen on the first call. Throws
// std::runtime_error when no compiled level runs here or KELVANE_SIMD
// names no level; later calls throw the same again.
const Kernels& Active();

// A level's table, or null when that level was not compiled in. Its code
// runs only on processors that support the level.
const Kernels* Compiled(Level level);

}  // namespace simd
}  // namespace kelvane

#endif  // KELVANE_SIMD_KERNELS_H_
