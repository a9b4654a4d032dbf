#ifndef KELVANE_LM_INITIALIZATION_H_
#define KELVANE_LM_INITIALIZATION_H_

#include <Eigen/Core>
#include <random>
#include <vector>

#include "ann/network.h"

namespace kelvane {
namespace lm {

// Initial weights for standardised inputs and targets. The first hidden
// layer follows Nguyen and Widrow: each unit's weight vector has length
// 0.7 H^(1/n) (H units, n inputs) in a random direction and its bias is
// uniform in the same range, so the units' active regions spread over the
// inputs' range (about ±2 standard deviations). Later layers, the output
// included, are uniform in ±sqrt(6 / (fan_in + fan_out)) with zero biases.
// Inputs marked as carrying no information (informative[i] false; an empty
// list marks all informative) get zero weights and do not count in n.
template <typename Tanh>
Eigen::VectorXd InitialWeights(const ann::Network<double, Tanh>& net,
                               std::mt19937_64* rng,
                               const std::vector<bool>& informative = {});

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_INITIALIZATION_H_
