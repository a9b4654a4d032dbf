#ifndef KELVANE_LM_SCALING_H_
#define KELVANE_LM_SCALING_H_

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "ann/network.h"

namespace kelvane {
namespace lm {

// Affine maps into the units the network is trained in: input i of every
// sample as x * input_scale[i] + input_offset[i], target j likewise (one
// map per output). An input without spread carries no information: its
// scale and offset are 0, so the network never sees it, and input_mean[i]
// keeps its value (for unfolding weights that used it).
struct Scaling {
  std::vector<double> input_scale;
  std::vector<double> input_offset;
  std::vector<double> target_scale{1.0};
  std::vector<double> target_offset{0.0};
  std::vector<double> input_mean;  // may be empty: all zero

  size_t num_outputs() const { return target_scale.size(); }
  bool informative(size_t input) const { return input_scale[input] != 0.0; }
  // Sums of squares per output in training units as one mean over `count`
  // samples (or their total weight) and every output, each in its
  // target's units.
  double MeanInTargetUnits(const Eigen::VectorXd& sums, double count) const;
  // An objective in training units whose data part per output is
  // `per_output` (the rest, a penalty, belongs to no output and is taken
  // in the outputs' mean units) as the same mean.
  double MeanInTargetUnits(double total, const Eigen::VectorXd& per_output,
                           double count) const;
};

// Spreads of at most this fraction of an input's magnitude are rounding
// noise, not information.
inline constexpr double kNoiseSpread = 1e-12;

// Standardisation (mean 0, standard deviation 1 over the samples, as
// scikit-learn's StandardScaler) of every input and
// of every target from `count` samples (inputs sample after sample,
// num_outputs targets each). Exact
// for constant columns and free of overflow at any finite magnitude: each
// column is divided by a power of two near its largest value and shifted by
// its first one before its moments are taken. Constant and noise-spread
// inputs carry no information (see Scaling); targets whose spread is within
// the rounding of their mean (one unit in its last place) are only centred,
// so that a large offset leaves the scaling of any spread it keeps alone.
// With sample weights (null: all 1), each sample counts as often as its
// weight says, as if repeated; at least one weight must be positive.
// two_valued_by_gap: an input of exactly two values (a one-hot column, an
// indicator) is divided by the gap between them instead of its deviation,
// which grows without bound as the rarer value's share falls (a category of
// 1 % would span ±10), so that a rare category's weights are not magnified.
Scaling StandardScaling(const double* inputs, const double* targets,
                        size_t count, size_t num_inputs, size_t num_outputs,
                        const double* sample_weights = nullptr,
                        bool two_valued_by_gap = false);

// The same from moments gathered elsewhere (a cluster's partitions): means
// and standard deviations of each input and of each target.
Scaling StandardScaling(const std::vector<double>& input_means,
                        const std::vector<double>& input_deviations,
                        const std::vector<double>& target_means,
                        const std::vector<double>& target_deviations);

using ScaledNet = ann::Network<double, ann::VectorTanh>;

// Weights for raw inputs and targets from weights trained in the scaled
// units: the input maps fold into the first layer, the inverse target map
// into the output layer.
std::vector<double> FoldScaling(const ScaledNet& net, const Scaling& scaling,
                                const Eigen::VectorXd& trained);

// The inverse of FoldScaling: a caller's weights in training units. The
// weights of inputs without information move into the first layer's biases.
Eigen::VectorXd UnfoldScaling(const ScaledNet& net, const Scaling& scaling,
                              const std::vector<double>& raw);

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_SCALING_H_
