#ifndef KELVANE_ANN_NETWORK_H_
#define KELVANE_ANN_NETWORK_H_

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "ann/layout.h"
#include "ann/tanh_kernel.h"

namespace kelvane {
namespace ann {

// The network core shared by every path: the forward pass over a block of
// samples and the back-propagation of the Jacobian, with the weights viewed
// in place in the flat vector (see Layout). Tanh is the activation policy
// (tanh_kernel.h); it is the only thing in which the paths differ.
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
  };

  // An empty network, to be assigned before use.
  Network() = default;
  // layers: inputs, then hidden widths; the linear output is appended.
  // Sizes that cannot be represented throw std::bad_alloc.
  explicit Network(const std::vector<size_t>& layers) : Layout(layers) {}

  // One layer: out = w * in + b (b added to every column), then the
  // activation when the layer is hidden. out must not alias in.
  template <typename W, typename B, typename In>
  static void Layer(const W& w, const B& b, const In& in, bool hidden,
                    Matrix* out) {
    out->noalias() = w * in;
    out->colwise() += b;
    if (hidden) Tanh::Apply(out);
  }

  // Forward pass of the block; the outputs are the 1 x B matrix
  // workspace->activations.back().
  void Forward(const T* parameters, const ConstBlock& inputs,
               Workspace* workspace) const;

  // After Forward on the same block: the derivatives of each output with
  // respect to every weight, written as rows of a row-major array (row k at
  // jacobian + k * stride, num_parameters() values each). Every element of
  // those rows is written.
  void Jacobian(const T* parameters, const ConstBlock& inputs,
                Workspace* workspace, T* jacobian, Eigen::Index stride) const;
};

extern template class Network<double, LibmTanh>;
extern template class Network<double, VectorTanh>;
extern template class Network<float, LibmTanh>;
extern template class Network<float, VectorTanh>;

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_NETWORK_H_
