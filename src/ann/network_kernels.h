#ifndef KELVANE_ANN_NETWORK_KERNELS_H_
#define KELVANE_ANN_NETWORK_KERNELS_H_

// The network core's passes and the tanh kernels, for the instruction-set
// level this translation unit is compiled for: included only by
// kernel_table.cc (see simd/kernels.h).

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "ann/network.h"
#include "ann/tanh_kernel.h"
#include "ann/vector_tanh.h"

namespace kelvane {
namespace simd {
namespace KELVANE_SIMD_NAMESPACE {

// The activation over n values in place, by policy (see tanh_kernel.h);
// value by value, so a value's result does not depend on the span.
inline void Activate(ann::LibmTanh, double* values, Eigen::Index n) {
  for (Eigen::Index k = 0; k < n; ++k) values[k] = std::tanh(values[k]);
}
inline void Activate(ann::LibmTanh, float* values, Eigen::Index n) {
  Eigen::Map<Eigen::ArrayXf> array(values, n);
  array = array.tanh();
}
inline void Activate(ann::VectorTanh, double* values, Eigen::Index n) {
  VectorTanhArray(values, n);
}
inline void Activate(ann::VectorTanh, float* values, Eigen::Index n) {
  Activate(ann::LibmTanh(), values, n);
}
template <typename Tanh, typename Matrix>
void Activate(Tanh tanh, Matrix* values) {
  Activate(tanh, values->data(), values->size());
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

  using Packet = typename Eigen::internal::packet_traits<T>::type;
  static constexpr int kLanes = Eigen::internal::packet_traits<T>::size;

  // The panel product's tile: kPanelPackets vector registers of units by
  // kTileSamples samples of accumulators, as many as the level's registers
  // hold beside the weights (32 with AVX-512, 16 below).
  static constexpr int kPanelPackets = 2;
#if defined(__AVX512F__)
  static constexpr int kTileSamples = 8;
#else
  static constexpr int kTileSamples = 4;
#endif
  // Weights up to this size stay in the level-2 cache while every tile
  // reads them; larger layers go to Eigen's blocked product.
  static constexpr size_t kPanelBytes = size_t{256} << 10;

  // Whether the panel product takes a layer of these sizes: whole vector
  // registers of units, weights that stay in cache.
  static bool PanelFits(Eigen::Index rows, Eigen::Index cols) {
    return rows % kLanes == 0 &&
           static_cast<size_t>(rows * cols) * sizeof(T) <= kPanelBytes;
  }

  // Units [r, r + P * kLanes) of N samples from x (column n at x + n *
  // stride): each sum runs from the bias over the inputs in order, one
  // multiply-add each, so a sample's outputs do not depend on its tile.
  template <int P, int N>
  static void PanelTile(const T* w, Eigen::Index rows, Eigen::Index depth,
                        const T* b, Eigen::Index r, const T* x,
                        Eigen::Index stride, T* out) {
    namespace internal = Eigen::internal;
    Packet acc[P][N];
    for (int p = 0; p < P; ++p) {
      const Packet bias = internal::ploadu<Packet>(b + r + p * kLanes);
      for (int n = 0; n < N; ++n) acc[p][n] = bias;
    }
    for (Eigen::Index i = 0; i < depth; ++i) {
      Packet wi[P];
      for (int p = 0; p < P; ++p) {
        wi[p] = internal::ploadu<Packet>(w + i * rows + r + p * kLanes);
      }
      for (int n = 0; n < N; ++n) {
        const Packet xi = internal::pset1<Packet>(x[n * stride + i]);
        for (int p = 0; p < P; ++p)
          acc[p][n] = internal::pmadd(wi[p], xi, acc[p][n]);
      }
    }
    for (int p = 0; p < P; ++p) {
      for (int n = 0; n < N; ++n) {
        internal::pstoreu(out + n * rows + r + p * kLanes, acc[p][n]);
      }
    }
  }

  // All units of N samples.
  template <int N>
  static void PanelSamples(const T* w, Eigen::Index rows, Eigen::Index depth,
                           const T* b, const T* x, Eigen::Index stride,
                           T* out) {
    constexpr Eigen::Index kChunk = kPanelPackets * kLanes;
    Eigen::Index r = 0;
    for (; r + kChunk <= rows; r += kChunk) {
      PanelTile<kPanelPackets, N>(w, rows, depth, b, r, x, stride, out);
    }
    for (; r < rows; r += kLanes) {
      PanelTile<1, N>(w, rows, depth, b, r, x, stride, out);
    }
  }

  // out = w * in + b (b added to every column), then the activation when
  // the layer is hidden, for a layer that PanelFits, with the weights read in
  // place: their columns are the panels a tile of samples runs along, so
  // nothing is packed per call. Eigen's general product packs the samples'
  // block on every call, which for layers of a few dozen units costs as much as
  // the product.
  template <typename W, typename B, typename In>
  static void PanelProduct(const W& w, const B& b, const In& in, bool hidden,
                           Matrix* out) {
    const Eigen::Index rows = w.rows();
    const Eigen::Index depth = w.cols();
    const Eigen::Index samples = in.cols();
    const Eigen::Index stride = in.outerStride();
    out->resize(rows, samples);
    const T* x = in.data();
    T* o = out->data();
    Eigen::Index k = 0;
    for (; k + kTileSamples <= samples; k += kTileSamples) {
      PanelSamples<kTileSamples>(w.data(), rows, depth, b.data(),
                                 x + k * stride, stride, o + k * rows);
      // While the tile is in the level-1 cache.
      if (hidden) Activate(Tanh(), o + k * rows, kTileSamples * rows);
    }
    for (; k < samples; ++k) {
      PanelSamples<1>(w.data(), rows, depth, b.data(), x + k * stride, stride,
                      o + k * rows);
      if (hidden) Activate(Tanh(), o + k * rows, rows);
    }
  }

  // One layer; `panel`: by the panel product where it fits (serving),
  // else by Eigen's product as training's passes have always run.
  template <typename W, typename B, typename In>
  static void LayerOf(const W& w, const B& b, const In& in, bool hidden,
                      bool panel, Matrix* out) {
    if (panel && PanelFits(w.rows(), w.cols())) {
      PanelProduct(w, b, in, hidden, out);
      return;
    }
    out->noalias() = w * in;
    out->colwise() += b;
    if (hidden) Activate(Tanh(), out);
  }

  static void Layer(const Eigen::Ref<const Matrix>& w,
                    const Eigen::Ref<const Vector>& b, const ConstBlock& in,
                    bool hidden, Matrix* out) {
    LayerOf(w, b, in, hidden, false, out);
  }

  // Transitions 0 .. count - 1 of the forward pass.
  static void Layers(const Net& net, const T* parameters,
                     const ConstBlock& inputs, size_t count, bool panel,
                     Workspace* workspace) {
    const size_t transitions = net.num_transitions();
    std::vector<Matrix>& activations = workspace->activations;
    activations.resize(transitions);
    for (size_t t = 0; t < count; ++t) {
      const auto w = net.Weights(parameters, t);
      const auto b = net.Biases(parameters, t);
      const bool hidden = t + 1 < transitions;
      if (t == 0) {
        LayerOf(w, b, inputs, hidden, panel, &activations[t]);
      } else {
        LayerOf(w, b, activations[t - 1], hidden, panel, &activations[t]);
      }
    }
  }

  static void Forward(const Net& net, const T* parameters,
                      const ConstBlock& inputs, Workspace* workspace) {
    Layers(net, parameters, inputs, net.num_transitions(), false, workspace);
  }

  // Up to this many outputs the output layer is dot products (FewOutputs).
  static constexpr size_t kFewOutputs = 4;

  // The sum of each accumulator's lanes, in an order fixed by M alone.
  template <int M>
  static void LaneSums(const Packet* acc, T* sums) {
#if defined(__AVX512F__)
    // Compared by size: __m512 as a template argument drops its attributes
    // (-Wignored-attributes); a float packet of 64 bytes is __m512.
    if constexpr (std::is_same_v<T, float> &&
                  sizeof(Packet) == sizeof(__m512) && M > 1) {
      // Several 16-float sums at once: a separate reduction of each takes
      // eight shuffles, all on one port, which for three outputs cost as
      // much as the layer's arithmetic; together they take six.
      const __m512 zero = _mm512_setzero_ps();
      const __m512 a2 = M > 2 ? acc[2] : zero;
      const __m512 a3 = M > 3 ? acc[3] : zero;
      const auto halves = [](__m512 x, __m512 y) {
        return _mm512_add_ps(
            _mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(1, 0, 1, 0)),
            _mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(3, 2, 3, 2)));
      };
      const __m512 h01 = halves(acc[0], acc[1]);
      const __m512 h23 = halves(a2, a3);
      // 128-bit lane j: four partial sums of accumulator j.
      __m512 q = _mm512_add_ps(
          _mm512_shuffle_f32x4(h01, h23, _MM_SHUFFLE(2, 0, 2, 0)),
          _mm512_shuffle_f32x4(h01, h23, _MM_SHUFFLE(3, 1, 3, 1)));
      q = _mm512_add_ps(q, _mm512_permute_ps(q, _MM_SHUFFLE(1, 0, 3, 2)));
      q = _mm512_add_ps(q, _mm512_permute_ps(q, _MM_SHUFFLE(2, 3, 0, 1)));
      alignas(64) float lanes[16];
      _mm512_store_ps(lanes, q);
      for (int j = 0; j < M; ++j) sums[j] = lanes[4 * j];
      return;
    }
#endif
    for (int j = 0; j < M; ++j) sums[j] = Eigen::internal::predux(acc[j]);
  }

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
      T sums[M];
      LaneSums<M>(acc, sums);
      for (int j = 0; j < M; ++j) {
        T sum = sums[j];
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

  // The forward pass for serving: as Forward, with the layers by the panel
  // product where they fit and an output layer of few units by dot products
  // (FewOutputs) rather than a general product, which for a handful of rows
  // costs several times more.
  static void Serve(const Net& net, const T* parameters,
                    const ConstBlock& inputs, Workspace* workspace) {
    const size_t last = net.num_transitions() - 1;
    if (net.rows(last) > kFewOutputs) {
      Layers(net, parameters, inputs, last + 1, true, workspace);
      return;
    }
    Layers(net, parameters, inputs, last, true, workspace);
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
                       T* jacobian, Eigen::Index stride, size_t output,
                       bool first_weights) {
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
    for (size_t t = first_weights ? 0 : 1; t < transitions; ++t) {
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
