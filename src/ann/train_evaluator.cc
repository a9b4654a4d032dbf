#include "ann/train_evaluator.h"

#include <cmath>

#include "common/checked_math.h"

namespace kelvane {
namespace ann {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using ConstMatrixMap = Eigen::Map<const MatrixXd>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXd>;
// A block of the row-major Jacobian seen column-major with a stride of one
// Jacobian row: column k is (part of) the row of sample k.
using StridedMap = Eigen::Map<MatrixXd, 0, Eigen::OuterStride<>>;

}  // namespace

TrainEvaluator::TrainEvaluator(const std::vector<size_t>& layers,
                               const double* inputs, const double* targets,
                               size_t num_samples) {
  Init(layers.data(), layers.size(), inputs, targets, num_samples);
}

void TrainEvaluator::Init(const size_t* layers, size_t num_layers,
                          const double* inputs, const double* targets,
                          size_t num_samples) {
  num_samples_ = num_samples;
  layers_.assign(layers, layers + num_layers);
  layers_.push_back(1);

  const size_t transitions = layers_.size() - 1;
  size_t total = 0;
  for (size_t t = 0; t < transitions; ++t) {
    bias_offsets_.push_back(total);
    total = AddOrThrow(total, layers_[t + 1]);
    weight_offsets_.push_back(total);
    total = AddOrThrow(total, MulOrThrow(layers_[t + 1], layers_[t]));
    ToIndexOrThrow(layers_[t]);
  }
  num_parameters_ = total;

  const Index n = ToIndexOrThrow(num_samples);
  const Index num_inputs = ToIndexOrThrow(layers_[0]);
  targets_ = Eigen::Map<const MatrixXd>(targets, 1, n);
  inputs_ = Eigen::Map<const MatrixXd>(inputs, num_inputs, n);
}

void TrainEvaluator::EvaluateImpl(const double* parameters, double* residuals,
                                  bool subtract_targets,
                                  double* jacobian) const {
  const size_t transitions = layers_.size() - 1;
  const Index n = static_cast<Index>(num_samples_);
  const auto rows_of = [this](size_t t) {
    return static_cast<Index>(layers_[t]);
  };

  // activations[t] holds layer t + 1; the inputs serve as layer 0 in place.
  std::vector<MatrixXd> activations(transitions);
  const auto layer = [&](size_t t) -> const MatrixXd& {
    return t == 0 ? inputs_ : activations[t - 1];
  };
  for (size_t t = 0; t < transitions; ++t) {
    const ConstMatrixMap w(parameters + weight_offsets_[t], rows_of(t + 1),
                           rows_of(t));
    const ConstVectorMap b(parameters + bias_offsets_[t], rows_of(t + 1));
    MatrixXd& a = activations[t];
    a.noalias() = w * layer(t);
    a.colwise() += b;
    if (t + 1 < transitions) {
      double* values = a.data();
      for (Index k = 0; k < a.size(); ++k) values[k] = std::tanh(values[k]);
    }
  }
  const MatrixXd& output = activations.back();
  for (Index k = 0; k < n; ++k) {
    residuals[k] = subtract_targets ? output(0, k) - targets_(0, k)
                                    : output(0, k);
  }
  if (jacobian == nullptr) return;

  // The bias columns of the Jacobian hold the back-propagated error terms:
  // D_t(r, k) = d residual_k / d b_t[r].
  const Index stride = static_cast<Index>(num_parameters_);
  const auto errors = [&](size_t t) {
    return StridedMap(jacobian + bias_offsets_[t], rows_of(t + 1), n,
                      Eigen::OuterStride<>(stride));
  };
  errors(transitions - 1).setOnes();
  MatrixXd propagated;
  for (size_t t = transitions - 1; t-- > 0;) {
    const ConstMatrixMap w_next(parameters + weight_offsets_[t + 1],
                                rows_of(t + 2), rows_of(t + 1));
    propagated.noalias() = w_next.transpose() * errors(t + 1);
    const MatrixXd& a = activations[t];
    errors(t) = (1.0 - a.array().square()) * propagated.array();
  }

  // Weight derivatives: row k, column weight_offsets_[t] + c * rows + r is
  // D_t(r, k) * A_t(c, k). For one input unit c these are the error terms
  // scaled sample by sample by that unit's activation, so each run of `rows`
  // columns is filled for all samples in one whole-matrix operation.
  for (size_t t = 0; t < transitions; ++t) {
    const Index rows = rows_of(t + 1);
    const Index cols = rows_of(t);
    const auto d = errors(t);
    const MatrixXd& a = layer(t);
    for (Index c = 0; c < cols; ++c) {
      StridedMap block(jacobian + weight_offsets_[t] + c * rows, rows, n,
                       Eigen::OuterStride<>(stride));
      block = d.array().rowwise() * a.row(c).array();
    }
  }
}

}  // namespace ann
}  // namespace kelvane
