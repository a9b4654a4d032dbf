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

// Moments of every column of a row-major count x columns array (each row
// counted `weights[k]` times; null: once), in three passes over the rows:
// largest magnitude, mean of the values shifted by the first counted row's,
// sum of squared deviations. Rows of weight 0 play no part at all.
std::vector<Moments> ColumnMoments(const double* data, size_t count,
                                   size_t columns, const double* weights) {
  using Row = Eigen::Map<const Eigen::ArrayXd>;
  const auto cols = static_cast<Eigen::Index>(columns);
  const auto weight = [&](size_t k) {
    return weights != nullptr ? weights[k] : 1.0;
  };
  const auto row = [&](size_t k) { return Row(data + k * columns, cols); };
  Eigen::ArrayXd largest = Eigen::ArrayXd::Zero(cols);
  size_t first_row = count;
  double total = 0.0;
  for (size_t k = 0; k < count; ++k) {
    if (weight(k) == 0.0) continue;
    if (first_row == count) first_row = k;
    total += weight(k);
    largest = largest.max(row(k).abs());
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
  const Eigen::ArrayXd first = row(first_row) * per_unit;
  Eigen::ArrayXd shifted = Eigen::ArrayXd::Zero(cols);
  Eigen::ArrayXd squares = Eigen::ArrayXd::Zero(cols);
  for (size_t k = first_row; k < count; ++k) {
    shifted += weight(k) * (row(k) * per_unit - first);
  }
  const Eigen::ArrayXd mean = first + shifted / total;
  for (size_t k = first_row; k < count; ++k) {
    squares += weight(k) * (row(k) * per_unit - mean).square();
  }
  std::vector<Moments> out(columns);
  for (Eigen::Index c = 0; c < cols; ++c) {
    const double variance = total > 1.0 ? squares[c] / (total - 1.0) : 0.0;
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

// The weights with each input map folded into the first layer, as the
// fixed trainer folds its normalisation (NormalizeFunction::Apply).
std::vector<double> FoldInputs(const ScaledNet& net,
                               const std::vector<ann::NormalizeFunction>& maps,
                               const double* weights) {
  const std::vector<size_t> given(net.layers().begin(), net.layers().end() - 1);
  ann::GenericEvaluator<double> evaluator(given);
  evaluator.set_weights(weights);
  for (size_t i = 0; i < maps.size(); ++i) maps[i].Apply(i, &evaluator);
  return evaluator.weights();
}

}  // namespace

Scaling StandardScaling(const double* inputs, const double* targets,
                        size_t count, size_t num_inputs,
                        const double* sample_weights) {
  Scaling scaling;
  for (const Moments& m :
       ColumnMoments(inputs, count, num_inputs, sample_weights)) {
    AddInput(m, &scaling);
  }
  SetTargets(ColumnMoments(targets, count, 1, sample_weights)[0], &scaling);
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
  std::vector<ann::NormalizeFunction> maps(net.num_inputs());
  for (size_t i = 0; i < maps.size(); ++i) {
    maps[i].scale = scaling.input_scale[i];
    maps[i].offset = scaling.input_offset[i];
  }
  std::vector<double> flat = FoldInputs(net, maps, trained.data());
  // The output back in the targets' units: y = (y' - offset) / scale.
  const size_t last = net.num_transitions() - 1;
  const double ts = scaling.target_scale;
  auto bias = net.Biases(flat.data(), last);
  bias = (bias.array() - scaling.target_offset) / ts;
  net.Weights(flat.data(), last) /= ts;
  return flat;
}

Eigen::VectorXd UnfoldScaling(const ScaledNet& net, const Scaling& scaling,
                              const std::vector<double>& raw) {
  // The inverse maps: x = (x' - offset) / scale; an input without
  // information is its mean.
  std::vector<ann::NormalizeFunction> maps(net.num_inputs());
  for (size_t i = 0; i < maps.size(); ++i) {
    const double mean =
        i < scaling.input_mean.size() ? scaling.input_mean[i] : 0.0;
    maps[i].scale =
        scaling.informative(i) ? 1.0 / scaling.input_scale[i] : 0.0;
    maps[i].offset = scaling.informative(i)
                         ? -scaling.input_offset[i] / scaling.input_scale[i]
                         : mean;
  }
  std::vector<double> flat = FoldInputs(net, maps, raw.data());
  // The output in training units: y' = y * scale + offset.
  const size_t last = net.num_transitions() - 1;
  const double ts = scaling.target_scale;
  auto bias = net.Biases(flat.data(), last);
  bias = bias.array() * ts + scaling.target_offset;
  net.Weights(flat.data(), last) *= ts;
  return Eigen::Map<const Eigen::VectorXd>(
      flat.data(), static_cast<Eigen::Index>(flat.size()));
}

}  // namespace lm
}  // namespace kelvane
