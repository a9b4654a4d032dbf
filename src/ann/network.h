#ifndef KELVANE_ANN_NETWORK_H_
#define KELVANE_ANN_NETWORK_H_

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "ann/layout.h"
#include "ann/tanh_kernel.h"

namespace kelvane {
namespace ann {

// The network core shared by every path: the forward pass over a block of
// samples and the back-propagation of the Jacobian, with the weights viewed
// in place in the flat vector (see Layout). Tanh is the activation policy
// (tanh_kernel.h); it is the only thing in which the paths differ. The
// passes run the kernels of the instruction-set level chosen for the
// process (network_kernels.h, simd/kernels.h).
template <typename T, typename Tanh>
class Network : public Layout {
 public:
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;
  // A sample block: one column per sample, inputs contiguous.
  using ConstBlock = Eigen::Ref<const Matrix>;

  // Per-thread buffers of a pass; sized on first use, reused afterwards.
  struct Workspace {
    std::vector<Matrix> activations;  // layer t + 1 at index t
    Matrix propagated;
    std::vector<Matrix> deltas;    // back-propagated terms, per layer
    Matrix tangent, next_tangent;  // forward-mode derivatives
    Matrix output_rows;  // the output layer's weights transposed (Serve)
  };

  // An empty network, to be assigned before use.
  Network() = default;
  // layers: inputs, then hidden widths; the linear output layer of
  // num_outputs units is appended. Sizes that cannot be represented throw
  // std::bad_alloc.
  explicit Network(const std::vector<size_t>& layers, size_t num_outputs = 1)
      : Layout(layers, num_outputs) {}

  // One layer: out = w * in + b (b added to every column), then the
  // activation when the layer is hidden. out must not alias in.
  static void Layer(const Eigen::Ref<const Matrix>& w,
                    const Eigen::Ref<const Vector>& b, const ConstBlock& in,
                    bool hidden, Matrix* out);

  // Forward pass of the block; the outputs are the num_outputs() x B matrix
  // workspace->activations.back().
  void Forward(const T* parameters, const ConstBlock& inputs,
               Workspace* workspace) const;

  // The same outputs for serving, within rounding: the output layer of a
  // few units by dot products, each output's sum in an order that depends
  // on the network's widths alone, not on the block.
  void Serve(const T* parameters, const ConstBlock& inputs,
             Workspace* workspace) const;

  // After Forward on the same block: the derivatives of output `output` of
  // each sample with respect to every weight, written as rows of a
  // row-major array (row k at jacobian + k * stride, num_parameters()
  // values each). Every element of those rows is written, but for the
  // first layer's weights where not first_weights (their derivatives are
  // the first layer's bias's times the inputs: callers that form them from
  // the inputs' non-zeros need not have them written out).
  void Jacobian(const T* parameters, const ConstBlock& inputs,
                Workspace* workspace, T* jacobian, Eigen::Index stride,
                size_t output = 0, bool first_weights = true) const;

  // After Forward on the same block: J v, the derivative of every output
  // along the flat direction v (forward mode; num_outputs() x B).
  const Matrix& JacobianVectorProduct(const T* parameters, const T* v,
                                      const ConstBlock& inputs,
                                      Workspace* workspace) const;
  // After Forward on the same block: adds Jᵀ u (num_outputs() x B, a value
  // per output and sample) to out (num_parameters() values), by
  // back-propagation.
  void AddVectorJacobianProduct(const T* parameters, const Matrix& u,
                                const ConstBlock& inputs, Workspace* workspace,
                                T* out) const;
};

extern template class Network<double, LibmTanh>;
extern template class Network<double, VectorTanh>;
extern template class Network<float, LibmTanh>;
extern template class Network<float, VectorTanh>;

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_NETWORK_H_
