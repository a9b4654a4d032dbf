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
    std::vector<Matrix> deltas;    // back-propagated terms, per layer
    Matrix tangent, next_tangent;  // forward-mode derivatives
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
  template <typename W, typename B, typename In>
  static void Layer(const W& w, const B& b, const In& in, bool hidden,
                    Matrix* out) {
    out->noalias() = w * in;
    out->colwise() += b;
    if (hidden) Tanh::Apply(out);
  }

  // Forward pass of the block; the outputs are the num_outputs() x B matrix
  // workspace->activations.back().
  void Forward(const T* parameters, const ConstBlock& inputs,
               Workspace* workspace) const;

  // After Forward on the same block: the derivatives of output `output` of
  // each sample with respect to every weight, written as rows of a
  // row-major array (row k at jacobian + k * stride, num_parameters()
  // values each). Every element of those rows is written.
  void Jacobian(const T* parameters, const ConstBlock& inputs,
                Workspace* workspace, T* jacobian, Eigen::Index stride,
                size_t output = 0) const;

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

 private:
  // One step of back-propagation through hidden layer t: the terms of
  // layer t from those of layer t + 1 (1 - a_t²) ∘ (W_{t+1}ᵀ next).
  template <typename Next, typename Out>
  void BackStep(const T* parameters, size_t t, const Next& next,
                Workspace* workspace, Out&& out) const {
    workspace->propagated.noalias() =
        Weights(parameters, t + 1).transpose() * next;
    out = (T(1) - workspace->activations[t].array().square()) *
          workspace->propagated.array();
  }
};

extern template class Network<double, LibmTanh>;
extern template class Network<double, VectorTanh>;
extern template class Network<float, LibmTanh>;
extern template class Network<float, VectorTanh>;

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_NETWORK_H_
