#ifndef KELVANE_TESTS_CPP_RANDOM_FILL_H_
#define KELVANE_TESTS_CPP_RANDOM_FILL_H_

#include <random>
#include <vector>

namespace kelvane {

// Random training data of the tests: standard normal inputs and targets,
// weights scaled by weight_scale, all from one seeded generator.
inline void FillRandomProblem(unsigned seed, double weight_scale,
                              std::vector<double>* inputs,
                              std::vector<double>* targets,
                              std::vector<double>* weights) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (double& x : *inputs) x = normal(rng);
  for (double& y : *targets) y = normal(rng);
  for (double& w : *weights) w = weight_scale * normal(rng);
}

}  // namespace kelvane

#endif  // KELVANE_TESTS_CPP_RANDOM_FILL_H_
