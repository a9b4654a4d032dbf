#ifndef KELVANE_ANN_NETWORK_KERNELS_H_
#define KELVANE_ANN_NETWORK_KERNELS_H_

// The network core's passes and the tanh kernels, for the instruction-set
// level this translation unit is compiled for: included only by
// kernel_table.cc (see simd/kernels.h).

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ann/network.h"
#include "ann/tanh_kernel.h"
#include "ann/vector_tanh.h"

namespace kelvane {
namespace simd {
namespace KELVANE_SIMD_NAMESPACE {

// The activation over all elements of a matrix in place, by policy (see
// tanh_kernel.h).
inline void Activate(ann::LibmTanh, Eigen::MatrixXd* values) {
  double* data = values->data();
  const Eigen::Index size = values->size();
  for (Eigen::Index k = 0; k < size; ++k) data[k] = std::tanh(data[k]);
}
inline void Activate(ann::LibmTanh, Eigen::MatrixXf* values) {
  *values = values->array().tanh().matrix();
}
inline void Activate(ann::VectorTanh, Eigen::MatrixXd* values) {
  VectorTanhArray(values->data(), values->size());
}
inline void Activate(ann::VectorTanh, Eigen::MatrixXf* values) {
  Activate(ann::LibmTanh(), values);
}

template <typename T, typename Tanh>
struct NetworkPasses {
  using Net = ann::Network<T, Tanh>;
  using Matrix = typename Net::Matrix;
  using Vector = typename Net::Vector;
  using ConstBlock = typename Net::ConstBlock;
  using Workspace = typename Net::Workspace;
  // A block of the row-major Jacobian seen column-major with a stride of
  // one Jacobian row: column k is (part of) the row of sample k.
  using StridedMap = Eigen::Map<Matrix, 0, Eigen::OuterStride<>>;

  template <typename W, typename B, typename In>
  static void LayerOf(const W& w, const B& b, const In& in, bool hidden,
                      Matrix* out) {
    out->noalias() = w * in;
    out->colwise() += b;
    if (hidden) Activate(Tanh(), out);
  }

  static void Layer(const Eigen::Ref<const Matrix>& w,
                    const Eigen::Ref<const Vector>& b, const ConstBlock& in,
                    bool hidden, Matrix* out) {
    LayerOf(w, b, in, hidden, out);
  }

  // Transitions 0 .. count - 1 of the forward pass.
  static void Layers(const Net& net, const T* parameters,
                     const ConstBlock& inputs, size_t count,
                     Workspace* workspace) {
    const size_t transitions = net.num_transitions();
    std::vector<Matrix>& activations = workspace->activations;
    activations.resize(transitions);
    for (size_t t = 0; t < count; ++t) {
      const auto w = net.Weights(parameters, t);
      const auto b = net.Biases(parameters, t);
      if (t == 0) {
        LayerOf(w, b, inputs, t + 1 < transitions, &activations[t]);
      } else {
        LayerOf(w, b, activations[t - 1], t + 1 < transitions, &activations[t]);
      }
    }
  }

  static void Forward(const Net& net, const T* parameters,
                      const ConstBlock& inputs, Workspace* workspace) {
    Layers(net, parameters, inputs, net.num_transitions(), workspace);
  }

  // Up to this many outputs the output layer is dot products (FewOutputs).
  static constexpr size_t kFewOutputs = 4;
  using Packet = typename Eigen::internal::packet_traits<T>::type;
  static constexpr int kLanes = Eigen::internal::packet_traits<T>::size;

  // out(j, k) = b(j) + sum_i rows(i, j) in(i, k) for M outputs (`rows`: one
  // column of weights per output): each sample's column is read once for
  // all outputs, each sum in an order fixed by the width alone (vector
  // lanes, reduced, then the remainder, then the bias), so a sample's
  // outputs do not depend on the block it is in.
  template <int M, typename In>
  static void FewOutputs(const Matrix& rows, const T* b, const In& in,
                         Matrix* out) {
    namespace internal = Eigen::internal;
    const Eigen::Index width = rows.rows();
    const Eigen::Index body = width - width % kLanes;
    const T* w = rows.data();
    for (Eigen::Index k = 0; k < in.cols(); ++k) {
      const T* x = in.data() + k * in.outerStride();
      Packet acc[M];
      for (int j = 0; j < M; ++j) acc[j] = internal::pset1<Packet>(T(0));
      for (Eigen::Index i = 0; i < body; i += kLanes) {
        const Packet xi = internal::ploadu<Packet>(x + i);
        for (int j = 0; j < M; ++j) {
          acc[j] = internal::pmadd(internal::ploadu<Packet>(w + j * width + i),
                                   xi, acc[j]);
        }
      }
      for (int j = 0; j < M; ++j) {
        T sum = internal::predux(acc[j]);
        for (Eigen::Index i = body; i < width; ++i) {
          sum += w[j * width + i] * x[i];
        }
        (*out)(j, k) = sum + b[j];
      }
    }
  }

  template <typename In>
  static void FewOutputsOf(const Matrix& rows, const T* b, const In& in,
                           Matrix* out) {
    out->resize(rows.cols(), in.cols());
    switch (rows.cols()) {
      case 1:
        return FewOutputs<1>(rows, b, in, out);
      case 2:
        return FewOutputs<2>(rows, b, in, out);
      case 3:
        return FewOutputs<3>(rows, b, in, out);
      default:
        static_assert(kFewOutputs == 4);
        return FewOutputs<4>(rows, b, in, out);
    }
  }

  // The forward pass for serving: as Forward, with an output layer of few
  // units by dot products (FewOutputs) rather than a general product, which
  // for a handful of rows costs several times more.
  static void Serve(const Net& net, const T* parameters,
                    const ConstBlock& inputs, Workspace* workspace) {
    const size_t last = net.num_transitions() - 1;
    if (net.rows(last) > kFewOutputs) {
      Forward(net, parameters, inputs, workspace);
      return;
    }
    Layers(net, parameters, inputs, last, workspace);
    Matrix& rows = workspace->output_rows;
    rows = net.Weights(parameters, last).transpose();
    const T* b = net.Biases(parameters, last).data();
    Matrix* out = &workspace->activations[last];
    if (last == 0) {
      FewOutputsOf(rows, b, inputs, out);
    } else {
      FewOutputsOf(rows, b, workspace->activations[last - 1], out);
    }
  }

  // One step of back-propagation through hidden layer t: the terms of
  // layer t from those of layer t + 1 (1 - a_t²) ∘ (W_{t+1}ᵀ next).
  template <typename Next, typename Out>
  static void BackStep(const Net& net, const T* parameters, size_t t,
                       const Next& next, Workspace* workspace, Out&& out) {
    workspace->propagated.noalias() =
        net.Weights(parameters, t + 1).transpose() * next;
    out = (T(1) - workspace->activations[t].array().square()) *
          workspace->propagated.array();
  }

  static void Jacobian(const Net& net, const T* parameters,
                       const ConstBlock& inputs, Workspace* workspace,
                       T* jacobian, Eigen::Index stride, size_t output) {
    const size_t transitions = net.num_transitions();
    const Eigen::Index n = inputs.cols();
    const auto rows_of = [&net](size_t t) {
      return static_cast<Eigen::Index>(net.layers()[t]);
    };
    const std::vector<Matrix>& activations = workspace->activations;

    // The bias columns hold the back-propagated error terms:
    // D_t(r, k) = d output_k / d b_t[r]; of the output layer's, only the
    // chosen output's row is not zero.
    const auto errors = [&](size_t t) {
      return StridedMap(jacobian + net.bias_offset(t), rows_of(t + 1), n,
                        Eigen::OuterStride<>(stride));
    };
    errors(transitions - 1).setZero();
    errors(transitions - 1).row(static_cast<Eigen::Index>(output)).setOnes();
    for (size_t t = transitions - 1; t-- > 0;) {
      BackStep(net, parameters, t, errors(t + 1), workspace, errors(t));
    }

    // Weight derivatives: row k, column weight_offset(t) + c * rows + r is
    // D_t(r, k) * A_t(c, k). For one input unit c these are the error terms
    // scaled sample by sample by that unit's activation, so each run of
    // `rows` columns is filled for all samples in one whole-matrix
    // operation.
    for (size_t t = 0; t < transitions; ++t) {
      const Eigen::Index rows = rows_of(t + 1);
      const Eigen::Index cols = rows_of(t);
      const auto d = errors(t);
      for (Eigen::Index c = 0; c < cols; ++c) {
        StridedMap block(jacobian + net.weight_offset(t) + c * rows, rows, n,
                         Eigen::OuterStride<>(stride));
        if (t == 0) {
          block = d.array().rowwise() * inputs.row(c).array();
        } else {
          block = d.array().rowwise() * activations[t - 1].row(c).array();
        }
      }
    }
  }

  static const Matrix& JacobianVectorProduct(const Net& net,
                                             const T* parameters, const T* v,
                                             const ConstBlock& inputs,
                                             Workspace* workspace) {
    // The tangent of each layer's pre-activation: dz_t = W_t da_{t-1} +
    // V_t a_{t-1} + v_b, with da = (1 - a²) ∘ dz through the hidden units
    // and no tangent on the inputs.
    Matrix& tangent = workspace->tangent;
    Matrix& next = workspace->next_tangent;
    const size_t transitions = net.num_transitions();
    for (size_t t = 0; t < transitions; ++t) {
      if (t == 0) {
        next.noalias() = net.Weights(v, 0) * inputs;
      } else {
        next.noalias() = net.Weights(v, t) * workspace->activations[t - 1];
        next.noalias() += net.Weights(parameters, t) * tangent;
      }
      next.colwise() += net.Biases(v, t);
      if (t + 1 < transitions) {
        next =
            (T(1) - workspace->activations[t].array().square()) * next.array();
      }
      tangent.swap(next);
    }
    return tangent;
  }

  static void AddVectorJacobianProduct(const Net& net, const T* parameters,
                                       const Matrix& u,
                                       const ConstBlock& inputs,
                                       Workspace* workspace, T* out) {
    const size_t transitions = net.num_transitions();
    std::vector<Matrix>& deltas = workspace->deltas;
    deltas.resize(transitions);
    deltas[transitions - 1] = u;
    for (size_t t = transitions - 1; t-- > 0;) {
      BackStep(net, parameters, t, deltas[t + 1], workspace, deltas[t]);
    }
    for (size_t t = 0; t < transitions; ++t) {
      net.Biases(out, t) += deltas[t].rowwise().sum();
      if (t == 0) {
        net.Weights(out, t).noalias() += deltas[t] * inputs.transpose();
      } else {
        net.Weights(out, t).noalias() +=
            deltas[t] * workspace->activations[t - 1].transpose();
      }
    }
  }
};

// gᵀ C g for each column of the gradients (the delta method's variance).
inline void QuadraticForms(const Eigen::Ref<const Eigen::MatrixXd>& covariance,
                           const Eigen::Ref<const Eigen::MatrixXd>& gradients,
                           Eigen::MatrixXd* product, double* out) {
  product->noalias() = covariance * gradients;
  Eigen::Map<Eigen::RowVectorXd>(out, gradients.cols()) =
      gradients.cwiseProduct(*product).colwise().sum();
}

}  // namespace KELVANE_SIMD_NAMESPACE
}  // namespace simd
}  // namespace kelvane

#endif  // KELVANE_ANN_NETWORK_KERNELS_H_
