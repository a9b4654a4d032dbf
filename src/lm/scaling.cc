#include "lm/scaling.h"

#include <algorithm>
#include <cmath>
#include <limits>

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
  // A column of exactly two values: the gap between them in units; else 0.
  double gap_units = 0.0;
};

// The power of two (as its exponent) that brings the largest of `count`
// weights into [1, 2), exactly, so that weighted sums neither overflow nor
// depend on the weights' overall scale; 0 without weights.
int WeightShift(const double* weights, size_t count) {
  if (weights == nullptr) return 0;
  double largest = 0.0;
  for (size_t k = 0; k < count; ++k) largest = std::max(largest, weights[k]);
  int exponent = 0;
  std::frexp(largest, &exponent);
  return largest > 0.0 ? 1 - exponent : 0;
}

// Each column's unit, the power of two at or below its largest magnitude,
// and its inverse: |x| / unit < 2, so no square of a scaled value overflows.
void PowerOfTwoUnits(const Eigen::ArrayXd& largest, Eigen::ArrayXd* unit,
                     Eigen::ArrayXd* per_unit) {
  for (Eigen::Index c = 0; c < largest.size(); ++c) {
    int exponent = 0;
    std::frexp(largest[c], &exponent);
    (*unit)[c] = largest[c] > 0.0 ? std::ldexp(1.0, exponent - 1) : 1.0;
    (*per_unit)[c] = largest[c] > 0.0 ? std::ldexp(1.0, 1 - exponent) : 1.0;
  }
}

// Moments of every column of a row-major count x columns array (each row
// counted `weights[k]` times; null: once), in three passes over the rows:
// largest magnitude, mean of the values shifted by the first counted row's,
// sum of squared deviations; whether a column holds only its least and its
// largest value is noted on the way. Rows of weight 0 play no part at all. The
// variance is the weighted mean of the squared deviations, so that it does
// not change when every weight is multiplied by one constant (frequency
// weights summing to 1 or less keep their spread) nor when a row of weight
// k is replaced by k copies.
std::vector<Moments> ColumnMoments(const double* data, size_t count,
                                   size_t columns, const double* weights) {
  using Row = Eigen::Map<const Eigen::ArrayXd>;
  const auto cols = static_cast<Eigen::Index>(columns);
  const int shift = WeightShift(weights, count);
  const auto weight = [&](size_t k) {
    return weights != nullptr ? std::ldexp(weights[k], shift) : 1.0;
  };
  const auto row = [&](size_t k) { return Row(data + k * columns, cols); };
  Eigen::ArrayXd largest = Eigen::ArrayXd::Zero(cols);
  Eigen::ArrayXd low = Eigen::ArrayXd::Constant(cols, HUGE_VAL);
  Eigen::ArrayXd high = Eigen::ArrayXd::Constant(cols, -HUGE_VAL);
  size_t first_row = count;
  double total = 0.0;
  for (size_t k = 0; k < count; ++k) {
    if (weight(k) == 0.0) continue;
    if (first_row == count) first_row = k;
    total += weight(k);
    largest = largest.max(row(k).abs());
    low = low.min(row(k));
    high = high.max(row(k));
  }
  Eigen::ArrayXd unit(cols);
  Eigen::ArrayXd per_unit(cols);  // exact: powers of two
  PowerOfTwoUnits(largest, &unit, &per_unit);
  const Eigen::ArrayXd first = row(first_row) * per_unit;
  Eigen::ArrayXd shifted = Eigen::ArrayXd::Zero(cols);
  Eigen::ArrayXd squares = Eigen::ArrayXd::Zero(cols);
  Eigen::Array<bool, Eigen::Dynamic, 1> third =
      Eigen::Array<bool, Eigen::Dynamic, 1>::Constant(cols, false);
  for (size_t k = first_row; k < count; ++k) {
    shifted += weight(k) * (row(k) * per_unit - first);
    if (weight(k) != 0.0) third = third || (row(k) != low && row(k) != high);
  }
  // Deviations from the mean of the shifted values, not from the mean
  // itself: that is rounded to the first value's precision, which under
  // a large offset (targets near 1e15) is coarse beside their spread.
  const Eigen::ArrayXd centre = shifted / total;
  const Eigen::ArrayXd mean = first + centre;
  for (size_t k = first_row; k < count; ++k) {
    squares += weight(k) * (row(k) * per_unit - first - centre).square();
  }
  std::vector<Moments> out(columns);
  for (Eigen::Index c = 0; c < cols; ++c) {
    const double variance = squares[c] / total;
    // Each bound times a power of two below its magnitude: no overflow.
    const double gap = third[c] || !(high[c] > low[c])
                           ? 0.0
                           : high[c] * per_unit[c] - low[c] * per_unit[c];
    out[static_cast<size_t>(c)] = {mean[c], std::sqrt(variance), unit[c], gap};
  }
  return out;
}

// A target's spread is information unless it is within the rounding of
// its values (a unit in the last place of its mean): a relative threshold
// as coarse as the inputs' would take targets offset by 1e12 with a
// spread of 1 (still 4 digits) for constant, and train on them unscaled.
constexpr double kTargetNoiseSpread = std::numeric_limits<double>::epsilon();

bool NoSpread(const Moments& m, double noise = kNoiseSpread) {
  return !(m.deviation_units > noise * std::abs(m.mean_units));
}

void AddInput(const Moments& m, bool two_valued_by_gap, Scaling* scaling) {
  const bool informative = !NoSpread(m);
  // (x - mean) / spread as x * (1 / spread) - mean / spread.
  const double spread =
      two_valued_by_gap && m.gap_units > 0.0 ? m.gap_units : m.deviation_units;
  scaling->input_scale.push_back(informative ? 1.0 / spread / m.unit : 0.0);
  scaling->input_offset.push_back(informative ? -m.mean_units / spread : 0.0);
  scaling->input_mean.push_back(m.mean_units * m.unit);
}

void AddTarget(const Moments& m, Scaling* scaling) {
  if (NoSpread(m, kTargetNoiseSpread)) {
    scaling->target_scale.push_back(1.0);
    scaling->target_offset.push_back(-m.mean_units * m.unit);
    return;
  }
  // The offset is the mean times the scale as rounded, so that the two
  // cancel in y * scale + offset up to one rounding of the offset: a
  // quotient, off by the scale's rounding times the mean, would shift
  // every target of a large offset (by up to 0.1 of their spread at 1e15).
  const double per_deviation = 1.0 / m.deviation_units;
  scaling->target_scale.push_back(per_deviation / m.unit);
  scaling->target_offset.push_back(-m.mean_units * per_deviation);
}

// The first layer's weights and biases with each input map folded in:
// the bias takes the column times the map's offset before the column is
// scaled, as the fixed trainer folds its normalisation
// (NormalizeFunction::Apply).
std::vector<double> FoldInputs(const ScaledNet& net,
                               const std::vector<ann::NormalizeFunction>& maps,
                               const double* weights) {
  std::vector<double> flat(weights, weights + net.num_parameters());
  auto w = net.Weights(flat.data(), 0);
  auto b = net.Biases(flat.data(), 0);
  for (size_t i = 0; i < maps.size(); ++i) {
    const auto column = static_cast<Eigen::Index>(i);
    b += w.col(column) * maps[i].offset;
    w.col(column) *= maps[i].scale;
  }
  return flat;
}

// The output layer's rows through y = y' * scale[j] + offset[j] (forward)
// or its inverse.
void MapOutputs(const ScaledNet& net, const Scaling& scaling, bool forward,
                double* flat) {
  const size_t last = net.num_transitions() - 1;
  auto bias = net.Biases(flat, last);
  auto weights = net.Weights(flat, last);
  for (size_t j = 0; j < scaling.num_outputs(); ++j) {
    const auto row = static_cast<Eigen::Index>(j);
    const double ts = scaling.target_scale[j];
    const double to = scaling.target_offset[j];
    if (forward) {
      bias[row] = bias[row] * ts + to;
      weights.row(row) *= ts;
    } else {
      bias[row] = (bias[row] - to) / ts;
      weights.row(row) /= ts;
    }
  }
}

}  // namespace

double Scaling::MeanInTargetUnits(const Eigen::VectorXd& sums,
                                  double count) const {
  double total = 0.0;
  for (size_t j = 0; j < num_outputs(); ++j) {
    total +=
        sums[static_cast<Eigen::Index>(j)] / target_scale[j] / target_scale[j];
  }
  return total / count / static_cast<double>(num_outputs());
}

double Scaling::MeanInTargetUnits(double total,
                                  const Eigen::VectorXd& per_output,
                                  double count) const {
  if (num_outputs() == 1) {
    return total / target_scale[0] / target_scale[0] / count;
  }
  double mean_factor = 0.0;
  for (const double ts : target_scale) mean_factor += 1.0 / (ts * ts);
  mean_factor /= static_cast<double>(num_outputs());
  const double rest = total - per_output.sum();
  return MeanInTargetUnits(per_output, count) +
         rest * mean_factor / count / static_cast<double>(num_outputs());
}

Scaling StandardScaling(const double* inputs, const double* targets,
                        size_t count, size_t num_inputs, size_t num_outputs,
                        const double* sample_weights, bool two_valued_by_gap) {
  Scaling scaling;
  scaling.target_scale.clear();
  scaling.target_offset.clear();
  for (const Moments& m :
       ColumnMoments(inputs, count, num_inputs, sample_weights)) {
    AddInput(m, two_valued_by_gap, &scaling);
  }
  for (const Moments& m :
       ColumnMoments(targets, count, num_outputs, sample_weights)) {
    AddTarget(m, &scaling);
  }
  return scaling;
}

Scaling StandardScaling(const std::vector<double>& input_means,
                        const std::vector<double>& input_deviations,
                        const std::vector<double>& target_means,
                        const std::vector<double>& target_deviations) {
  Scaling scaling;
  scaling.target_scale.clear();
  scaling.target_offset.clear();
  for (size_t i = 0; i < input_means.size(); ++i) {
    AddInput({input_means[i], input_deviations[i], 1.0}, false, &scaling);
  }
  for (size_t j = 0; j < target_means.size(); ++j) {
    AddTarget({target_means[j], target_deviations[j], 1.0}, &scaling);
  }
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
  // The outputs back in the targets' units: y = (y' - offset) / scale.
  MapOutputs(net, scaling, false, flat.data());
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
    maps[i].scale = scaling.informative(i) ? 1.0 / scaling.input_scale[i] : 0.0;
    maps[i].offset = scaling.informative(i)
                         ? -scaling.input_offset[i] / scaling.input_scale[i]
                         : mean;
  }
  std::vector<double> flat = FoldInputs(net, maps, raw.data());
  // The outputs in training units: y' = y * scale + offset.
  MapOutputs(net, scaling, true, flat.data());
  return Eigen::Map<const Eigen::VectorXd>(
      flat.data(), static_cast<Eigen::Index>(flat.size()));
}

}  // namespace lm
}  // namespace kelvane
