#include "lm/scaling.h"

#include <algorithm>
#include <cmath>

#include "ann/generic_evaluator.h"
#include "ann/normalize_function.h"

namespace kelvane {
namespace lm {
namespace {

// One column's moments in units of `unit` (a power of two), so that
// mean = mean_units * unit and deviation = deviation_units * unit without
// forming either where it could overflow.
struct Moments {
  double mean_units = 0.0;
  double deviation_units = 0.0;
  double unit = 1.0;
};

// Moments of every column of a row-major count x columns array, in three
// passes over the rows: largest magnitude, mean of the values shifted by the
// first row's, sum of squared deviations.
std::vector<Moments> ColumnMoments(const double* data, size_t count,
                                   size_t columns) {
  using Row = Eigen::Map<const Eigen::ArrayXd>;
  const auto cols = static_cast<Eigen::Index>(columns);
  Eigen::ArrayXd largest = Eigen::ArrayXd::Zero(cols);
  for (size_t k = 0; k < count; ++k) {
    largest = largest.max(Row(data + k * columns, cols).abs());
  }
  Eigen::ArrayXd unit(cols);
  Eigen::ArrayXd per_unit(cols);  // exact: powers of two
  for (Eigen::Index c = 0; c < cols; ++c) {
    int exponent = 0;
    std::frexp(largest[c], &exponent);
    // |x| / unit < 2: no square below can overflow.
    unit[c] = largest[c] > 0.0 ? std::ldexp(1.0, exponent - 1) : 1.0;
    per_unit[c] = largest[c] > 0.0 ? std::ldexp(1.0, 1 - exponent) : 1.0;
  }
  const Eigen::ArrayXd first = Row(data, cols) * per_unit;
  Eigen::ArrayXd shifted = Eigen::ArrayXd::Zero(cols);
  for (size_t k = 0; k < count; ++k) {
    shifted += Row(data + k * columns, cols) * per_unit - first;
  }
  const Eigen::ArrayXd mean = first + shifted / static_cast<double>(count);
  Eigen::ArrayXd squares = Eigen::ArrayXd::Zero(cols);
  for (size_t k = 0; k < count; ++k) {
    squares += (Row(data + k * columns, cols) * per_unit - mean).square();
  }
  std::vector<Moments> out(columns);
  for (Eigen::Index c = 0; c < cols; ++c) {
    const double variance =
        count > 1 ? squares[c] / static_cast<double>(count - 1) : 0.0;
    out[static_cast<size_t>(c)] = {mean[c], std::sqrt(variance), unit[c]};
  }
  return out;
}

bool NoSpread(const Moments& m) {
  return !(m.deviation_units > kNoiseSpread * std::abs(m.mean_units));
}

void AddInput(const Moments& m, Scaling* scaling) {
  const bool informative = !NoSpread(m);
  // (x - mean) / deviation as x * (1 / deviation) - mean / deviation.
  scaling->input_scale.push_back(
      informative ? 1.0 / m.deviation_units / m.unit : 0.0);
  scaling->input_offset.push_back(
      informative ? -m.mean_units / m.deviation_units : 0.0);
  scaling->input_mean.push_back(m.mean_units * m.unit);
}

void SetTargets(const Moments& m, Scaling* scaling) {
  if (NoSpread(m)) {
    scaling->target_scale = 1.0;
    scaling->target_offset = -m.mean_units * m.unit;
    return;
  }
  scaling->target_scale = 1.0 / m.deviation_units / m.unit;
  scaling->target_offset = -m.mean_units / m.deviation_units;
}

}  // namespace

Scaling StandardScaling(const double* inputs, const double* targets,
                        size_t count, size_t num_inputs) {
  Scaling scaling;
  for (const Moments& m : ColumnMoments(inputs, count, num_inputs)) {
    AddInput(m, &scaling);
  }
  SetTargets(ColumnMoments(targets, count, 1)[0], &scaling);
  return scaling;
}

Scaling StandardScaling(const std::vector<double>& input_means,
                        const std::vector<double>& input_deviations,
                        double target_mean, double target_deviation) {
  Scaling scaling;
  for (size_t i = 0; i < input_means.size(); ++i) {
    AddInput({input_means[i], input_deviations[i], 1.0}, &scaling);
  }
  SetTargets({target_mean, target_deviation, 1.0}, &scaling);
  return scaling;
}

std::vector<double> FoldScaling(const ScaledNet& net, const Scaling& scaling,
                                const Eigen::VectorXd& trained) {
  const std::vector<size_t> given(net.layers().begin(), net.layers().end() - 1);
  ann::GenericEvaluator<double> evaluator(given);
  evaluator.set_weights(trained.data());
  for (size_t i = 0; i < given[0]; ++i) {
    ann::NormalizeFunction f;
    f.scale = scaling.input_scale[i];
    f.offset = scaling.input_offset[i];
    f.Apply(i, &evaluator);
  }
  std::vector<double> flat = evaluator.weights();
  const size_t last = net.num_transitions() - 1;
  const double ts = scaling.target_scale;
  flat[net.bias_offset(last)] =
      (flat[net.bias_offset(last)] - scaling.target_offset) / ts;
  for (size_t k = net.weight_offset(last); k < flat.size(); ++k) flat[k] /= ts;
  return flat;
}

Eigen::VectorXd UnfoldScaling(const ScaledNet& net, const Scaling& scaling,
                              const std::vector<double>& raw) {
  Eigen::VectorXd w = Eigen::Map<const Eigen::VectorXd>(
      raw.data(), static_cast<Eigen::Index>(raw.size()));
  const size_t last = net.num_transitions() - 1;
  const double ts = scaling.target_scale;
  w[static_cast<Eigen::Index>(net.bias_offset(last))] =
      w[static_cast<Eigen::Index>(net.bias_offset(last))] * ts +
      scaling.target_offset;
  for (size_t k = net.weight_offset(last); k < raw.size(); ++k) {
    w[static_cast<Eigen::Index>(k)] *= ts;
  }
  // x = (x' - o) / s: W' = W / s column by column, b' = b - W' o. A column
  // without information is its mean: b' = b + W mean, W' = 0.
  const auto rows = static_cast<Eigen::Index>(net.layers()[1]);
  const auto cols = static_cast<Eigen::Index>(net.layers()[0]);
  Eigen::Map<Eigen::MatrixXd> first(w.data() + net.weight_offset(0), rows,
                                    cols);
  Eigen::Map<Eigen::VectorXd> bias(w.data() + net.bias_offset(0), rows);
  for (Eigen::Index c = 0; c < cols; ++c) {
    const auto i = static_cast<size_t>(c);
    if (!scaling.informative(i)) {
      const double mean = i < scaling.input_mean.size() ? scaling.input_mean[i]
                                                        : 0.0;
      bias += first.col(c) * mean;
      first.col(c).setZero();
      continue;
    }
    first.col(c) /= scaling.input_scale[i];
    bias -= first.col(c) * scaling.input_offset[i];
  }
  return w;
}

}  // namespace lm
}  // namespace kelvane
