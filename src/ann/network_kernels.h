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

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <sleef.h>

#include "ann/network.h"
#include "ann/tanh_kernel.h"

namespace kelvane {
namespace simd {
namespace KELVANE_SIMD_NAMESPACE {

// SLEEF's 1-ulp double tanh for the widest vector of this level, by its
// variant's own name (not SLEEF's dispatcher), so that a level runs the
// same code on every processor.
#if defined(__AVX512F__)
constexpr int kTanhLanes = 8;
inline void TanhLanes(const double* in, double* out) {
  _mm512_storeu_pd(out, Sleef_tanhd8_u10avx512f(_mm512_loadu_pd(in)));
}
#elif defined(__AVX2__) && defined(__FMA__)
constexpr int kTanhLanes = 4;
inline void TanhLanes(const double* in, double* out) {
  _mm256_storeu_pd(out, Sleef_tanhd4_u10avx2(_mm256_loadu_pd(in)));
}
#elif defined(__SSE4_1__)
constexpr int kTanhLanes = 2;
inline void TanhLanes(const double* in, double* out) {
  _mm_storeu_pd(out, Sleef_tanhd2_u10sse4(_mm_loadu_pd(in)));
}
#else
constexpr int kTanhLanes = 1;
inline void TanhLanes(const double* in, double* out) {
  *out = Sleef_tanh_u10(*in);
}
#endif

inline void VectorTanhArray(double* data, Eigen::Index n) {
  Eigen::Index k = 0;
  for (; k + kTanhLanes <= n; k += kTanhLanes) TanhLanes(data + k, data + k);
  if (k < n) {
    // The tail goes through one padded vector rather than a scalar loop, so
    // every value sees the same kernel.
    double tail[kTanhLanes] = {};
    std::copy(data + k, data + n, tail);
    TanhLanes(tail, tail);
    std::copy(tail, tail + (n - k), data + k);
  }
}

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

  static void Forward(const Net& net, const T* parameters,
                      const ConstBlock& inputs, Workspace* workspace) {
    const size_t transitions = net.num_transitions();
    std::vector<Matrix>& activations = workspace->activations;
    activations.resize(transitions);
    for (size_t t = 0; t < transitions; ++t) {
      const auto w = net.Weights(parameters, t);
      const auto b = net.Biases(parameters, t);
      if (t == 0) {
        LayerOf(w, b, inputs, t + 1 < transitions, &activations[t]);
      } else {
        LayerOf(w, b, activations[t - 1], t + 1 < transitions, &activations[t]);
      }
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
