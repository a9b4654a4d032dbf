/*
 * Forwards the network core's passes to the kernels of the instruction-set level active for the
 * process; no arithmetic happens here. The methods hand over *this so that the kernels can find
 * each weight through its Layout. Results stay in the caller's Workspace, where the derivative
 * passes read the activations that Forward left, so Forward must come first with the same
 * parameters and block.
 */
#include "ann/network.h"

#include "simd/kernels.h"

namespace kelvane {
namespace ann {
namespace {

template <typename T, typename Tanh>
const simd::NetworkKernels<T, Tanh>& Passes() {
  return simd::Active().network<T, Tanh>();
}

}  // namespace

// Needs no Network object: the sizes come from w and in, and the kernel resizes out.
template <typename T, typename Tanh>
void Network<T, Tanh>::Layer(const Eigen::Ref<const Matrix>& w,
                             const Eigen::Ref<const Vector>& b,
                             const ConstBlock& in, bool hidden, Matrix* out) {
  Passes<T, Tanh>().layer(w, b, in, hidden, out);
}

template <typename T, typename Tanh>
void Network<T, Tanh>::Forward(const T* parameters, const ConstBlock& inputs,
                               Workspace* workspace) const {
  Passes<T, Tanh>().forward(*this, parameters, inputs, workspace);
}

// Up to four outputs are formed by dot products; a fifth sends the output layer through the same
// path as the hidden ones.
template <typename T, typename Tanh>
void Network<T, Tanh>::Serve(const T* parameters, const ConstBlock& inputs,
                             Workspace* workspace) const {
  Passes<T, Tanh>().serve(*this, parameters, inputs, workspace);
}

// Rows overlap if stride is below num_parameters(): layers (1, 20) with one output need at least
// 61.
template <typename T, typename Tanh>
void Network<T, Tanh>::Jacobian(const T* parameters, const ConstBlock& inputs,
                                Workspace* workspace, T* jacobian,
                                Eigen::Index stride, size_t output,
                                bool first_weights) const {
  Passes<T, Tanh>().jacobian(*this, parameters, inputs, workspace, jacobian,
                             stride, output, first_weights);
}

// The result refers to a buffer in the workspace, so the next call with that workspace overwrites
// it.
template <typename T, typename Tanh>
const typename Network<T, Tanh>::Matrix&
Network<T, Tanh>::JacobianVectorProduct(const T* parameters, const T* v,
                                        const ConstBlock& inputs,
                                        Workspace* workspace) const {
  return Passes<T, Tanh>().jacobian_vector_product(*this, parameters, v, inputs,
                                                   workspace);
}

// Adds to out without clearing it, so blocks can be summed; zero it before the first.
template <typename T, typename Tanh>
void Network<T, Tanh>::AddVectorJacobianProduct(const T* parameters,
                                                const Matrix& u,
                                                const ConstBlock& inputs,
                                                Workspace* workspace,
                                                T* out) const {
  Passes<T, Tanh>().add_vector_jacobian_product(*this, parameters, u, inputs,
                                                workspace, out);
}

void VectorTanh::ApplyArray(double* data, Eigen::Index n) {
  simd::Active().vector_tanh(data, n);
}

// The template bodies are visible only here, so another combination needs a line here and an
// extern one in the header.
template class Network<double, LibmTanh>;
template class Network<double, VectorTanh>;
template class Network<float, LibmTanh>;
template class Network<float, VectorTanh>;

}  // namespace ann
}  // namespace kelvane
