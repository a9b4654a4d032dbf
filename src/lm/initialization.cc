#include "lm/initialization.h"

#include <cmath>

namespace kelvane {
namespace lm {
namespace {

constexpr double kRange = 1.75;
constexpr double kOutputGain = 0.2;

// Zeroes the columns of inputs that carry no information; the number of
// the others.
Eigen::Index ZeroUninformative(const std::vector<bool>& informative,
                               Eigen::Ref<Eigen::MatrixXd> weights) {
  Eigen::Index used = weights.cols();
  for (size_t i = 0; i < informative.size(); ++i) {
    if (informative[i]) continue;
    weights.col(static_cast<Eigen::Index>(i)).setZero();
    --used;
  }
  return used;
}

// Nguyen–Widrow for the first hidden layer, whose weights hold uniform
// draws. Standardised inputs span about ±kRange. Each unit gets a random
// direction, a slope of beta over that range, and a centre along its
// direction in its own stratum of the range, so the centres cover it
// evenly.
void NguyenWidrow(Eigen::Index used, std::mt19937_64* rng,
                  Eigen::Ref<Eigen::MatrixXd> weights,
                  Eigen::Ref<Eigen::VectorXd> biases) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const Eigen::Index rows = weights.rows();
  const double beta = 0.7 * std::pow(static_cast<double>(rows),
                                     1.0 / static_cast<double>(used));
  const double slope = beta / kRange;
  for (Eigen::Index r = 0; r < rows; ++r) {
    const double norm = weights.row(r).norm();
    if (norm > 0.0) weights.row(r) *= slope / norm;
    const double stratum = static_cast<double>(r) + 0.5 * (1.0 + uniform(*rng));
    const double centre =
        kRange * (2.0 * stratum / static_cast<double>(rows) - 1.0);
    biases[r] = -slope * centre;
  }
}

}  // namespace

template <typename Tanh>
Eigen::VectorXd InitialWeights(const ann::Network<double, Tanh>& net,
                               std::mt19937_64* rng,
                               const std::vector<bool>& informative) {
  Eigen::VectorXd w =
      Eigen::VectorXd::Zero(static_cast<Eigen::Index>(net.num_parameters()));
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const size_t transitions = net.num_transitions();
  for (size_t t = 0; t < transitions; ++t) {
    auto weights = net.Weights(w.data(), t);
    for (Eigen::Index c = 0; c < weights.cols(); ++c) {
      for (Eigen::Index r = 0; r < weights.rows(); ++r) {
        weights(r, c) = uniform(*rng);
      }
    }
    const Eigen::Index used =
        t == 0 ? ZeroUninformative(informative, weights) : weights.cols();
    const bool hidden = t + 1 < transitions;
    if (t == 0 && hidden && used > 0) {
      NguyenWidrow(used, rng, weights, net.Biases(w.data(), t));
    } else {
      weights *=
          (hidden ? 1.0 : kOutputGain) *
          std::sqrt(6.0 / static_cast<double>(weights.rows() + weights.cols()));
    }
  }
  return w;
}

template Eigen::VectorXd InitialWeights(
    const ann::Network<double, ann::VectorTanh>& net, std::mt19937_64* rng,
    const std::vector<bool>& informative);

}  // namespace lm
}  // namespace kelvane
