#include "lm/initialization.h"

#include <cmath>

namespace kelvane {
namespace lm {
namespace {

constexpr double kRange = 1.75;
constexpr double kOutputGain = 0.2;

}  // namespace

template <typename Tanh>
Eigen::VectorXd InitialWeights(const ann::Network<double, Tanh>& net,
                               std::mt19937_64* rng,
                               const std::vector<bool>& informative) {
  Eigen::VectorXd w =
      Eigen::VectorXd::Zero(static_cast<Eigen::Index>(net.num_parameters()));
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const std::vector<size_t>& layers = net.layers();
  const size_t transitions = net.num_transitions();
  for (size_t t = 0; t < transitions; ++t) {
    const auto rows = static_cast<Eigen::Index>(layers[t + 1]);
    const auto cols = static_cast<Eigen::Index>(layers[t]);
    Eigen::Map<Eigen::MatrixXd> weights(w.data() + net.weight_offset(t), rows,
                                        cols);
    Eigen::Map<Eigen::VectorXd> biases(w.data() + net.bias_offset(t), rows);
    for (Eigen::Index c = 0; c < cols; ++c) {
      for (Eigen::Index r = 0; r < rows; ++r) weights(r, c) = uniform(*rng);
    }
    Eigen::Index used = cols;
    for (size_t i = 0; t == 0 && i < informative.size(); ++i) {
      if (informative[i]) continue;
      weights.col(static_cast<Eigen::Index>(i)).setZero();
      --used;
    }
    const bool hidden = t + 1 < transitions;
    if (t == 0 && hidden && used > 0) {
      const double beta = 0.7 * std::pow(static_cast<double>(rows),
                                         1.0 / static_cast<double>(used));
      // Standardised inputs span about ±kRange. Each unit gets a random
      // direction, a slope of beta over that range, and a centre along its
      // direction in its own stratum of the range, so the centres cover it
      // evenly.
      for (Eigen::Index r = 0; r < rows; ++r) {
        const double norm = weights.row(r).norm();
        const double slope = beta / kRange;
        if (norm > 0.0) weights.row(r) *= slope / norm;
        const double centre =
            kRange * (2.0 * (static_cast<double>(r) + 0.5 * (1.0 + uniform(*rng))) /
                          static_cast<double>(rows) -
                      1.0);
        biases[r] = -slope * centre;
      }
    } else {
      weights *= (hidden ? 1.0 : kOutputGain) *
                 std::sqrt(6.0 / static_cast<double>(rows + cols));
    }
  }
  return w;
}

template Eigen::VectorXd InitialWeights(
    const ann::Network<double, ann::VectorTanh>& net, std::mt19937_64* rng,
    const std::vector<bool>& informative);

}  // namespace lm
}  // namespace kelvane
