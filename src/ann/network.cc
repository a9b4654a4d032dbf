#include "ann/network.h"

namespace kelvane {
namespace ann {

template <typename T, typename Tanh>
void Network<T, Tanh>::Forward(const T* parameters, const ConstBlock& inputs,
                               Workspace* workspace) const {
  const size_t transitions = num_transitions();
  std::vector<Matrix>& activations = workspace->activations;
  activations.resize(transitions);
  for (size_t t = 0; t < transitions; ++t) {
    const auto w = Weights(parameters, t);
    const auto b = Biases(parameters, t);
    if (t == 0) {
      Layer(w, b, inputs, t + 1 < transitions, &activations[t]);
    } else {
      Layer(w, b, activations[t - 1], t + 1 < transitions, &activations[t]);
    }
  }
}

template <typename T, typename Tanh>
void Network<T, Tanh>::Jacobian(const T* parameters, const ConstBlock& inputs,
                                Workspace* workspace, T* jacobian,
                                Eigen::Index stride, size_t output) const {
  // A block of the row-major Jacobian seen column-major with a stride of
  // one Jacobian row: column k is (part of) the row of sample k.
  using StridedMap = Eigen::Map<Matrix, 0, Eigen::OuterStride<>>;
  const size_t transitions = num_transitions();
  const Eigen::Index n = inputs.cols();
  const auto rows_of = [this](size_t t) {
    return static_cast<Eigen::Index>(layers()[t]);
  };
  const std::vector<Matrix>& activations = workspace->activations;

  // The bias columns hold the back-propagated error terms:
  // D_t(r, k) = d output_k / d b_t[r]; of the output layer's, only the
  // chosen output's row is not zero.
  const auto errors = [&](size_t t) {
    return StridedMap(jacobian + bias_offset(t), rows_of(t + 1), n,
                      Eigen::OuterStride<>(stride));
  };
  errors(transitions - 1).setZero();
  errors(transitions - 1).row(static_cast<Eigen::Index>(output)).setOnes();
  for (size_t t = transitions - 1; t-- > 0;) {
    BackStep(parameters, t, errors(t + 1), workspace, errors(t));
  }

  // Weight derivatives: row k, column weight_offset(t) + c * rows + r is
  // D_t(r, k) * A_t(c, k). For one input unit c these are the error terms
  // scaled sample by sample by that unit's activation, so each run of `rows`
  // columns is filled for all samples in one whole-matrix operation.
  for (size_t t = 0; t < transitions; ++t) {
    const Eigen::Index rows = rows_of(t + 1);
    const Eigen::Index cols = rows_of(t);
    const auto d = errors(t);
    for (Eigen::Index c = 0; c < cols; ++c) {
      StridedMap block(jacobian + weight_offset(t) + c * rows, rows, n,
                       Eigen::OuterStride<>(stride));
      if (t == 0) {
        block = d.array().rowwise() * inputs.row(c).array();
      } else {
        block = d.array().rowwise() * activations[t - 1].row(c).array();
      }
    }
  }
}

template <typename T, typename Tanh>
const typename Network<T, Tanh>::Matrix&
Network<T, Tanh>::JacobianVectorProduct(const T* parameters, const T* v,
                                        const ConstBlock& inputs,
                                        Workspace* workspace) const {
  // The tangent of each layer's pre-activation: dz_t = W_t da_{t-1} +
  // V_t a_{t-1} + v_b, with da = (1 - a²) ∘ dz through the hidden units
  // and no tangent on the inputs.
  Matrix& tangent = workspace->tangent;
  Matrix& next = workspace->next_tangent;
  const size_t transitions = num_transitions();
  for (size_t t = 0; t < transitions; ++t) {
    if (t == 0) {
      next.noalias() = Weights(v, 0) * inputs;
    } else {
      next.noalias() = Weights(v, t) * workspace->activations[t - 1];
      next.noalias() += Weights(parameters, t) * tangent;
    }
    next.colwise() += Biases(v, t);
    if (t + 1 < transitions) {
      next = (T(1) - workspace->activations[t].array().square()) * next.array();
    }
    tangent.swap(next);
  }
  return tangent;
}

template <typename T, typename Tanh>
void Network<T, Tanh>::AddVectorJacobianProduct(const T* parameters,
                                                const Matrix& u,
                                                const ConstBlock& inputs,
                                                Workspace* workspace,
                                                T* out) const {
  const size_t transitions = num_transitions();
  std::vector<Matrix>& deltas = workspace->deltas;
  deltas.resize(transitions);
  deltas[transitions - 1] = u;
  for (size_t t = transitions - 1; t-- > 0;) {
    BackStep(parameters, t, deltas[t + 1], workspace, deltas[t]);
  }
  for (size_t t = 0; t < transitions; ++t) {
    Biases(out, t) += deltas[t].rowwise().sum();
    if (t == 0) {
      Weights(out, t).noalias() += deltas[t] * inputs.transpose();
    } else {
      Weights(out, t).noalias() +=
          deltas[t] * workspace->activations[t - 1].transpose();
    }
  }
}

template class Network<double, LibmTanh>;
template class Network<double, VectorTanh>;
template class Network<float, LibmTanh>;
template class Network<float, VectorTanh>;

}  // namespace ann
}  // namespace kelvane
