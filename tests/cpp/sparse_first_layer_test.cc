#include "lm/sparse_first_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "lm/local_normal_equation_source.h"

namespace kelvane {
namespace lm {
namespace {

using Net = LocalNormalEquationSource::Net;

struct Case {
  std::vector<size_t> layers;
  size_t outputs;
  int threads;
  size_t stride;
  bool weighted;  // sample weights and a robust loss
};

class SparseFirstLayerTest : public ::testing::TestWithParam<Case> {};

constexpr size_t kSamples = 300;

// kSamples rows of 40 inputs: two numbers far from zero (one centred at 5),
// a column of zeros, one of exactly half zeros, and columns of about one
// non-zero in ten, some of them indicators and some not.
std::vector<double> Inputs(size_t d, size_t samples = kSamples) {
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  std::vector<double> x(samples * d, 0.0);
  for (size_t k = 0; k < samples; ++k) {
    double* row = x.data() + k * d;
    row[0] = normal(rng);
    row[1] = 5.0 + normal(rng);
    row[3] = k % 2 == 0 ? 1.5 : 0.0;
    for (size_t a = 4; a < d; ++a) {
      if (uniform(rng) < 0.1) row[a] = a % 2 == 0 ? 1.0 : normal(rng);
    }
  }
  return x;
}

// JᵀJ, Jᵀr and F summed over the non-zeros equal those of whole rows'
// rank updates (themselves checked against an explicit Jacobian), with
// input offsets, several outputs, threads, a curvature stride, sample
// weights and a robust loss.
TEST_P(SparseFirstLayerTest, EqualsRankUpdates) {
  const Case& c = GetParam();
  const Net net(c.layers, c.outputs);
  const size_t d = c.layers[0];
  const std::vector<double> inputs = Inputs(d);
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  std::vector<double> targets(kSamples * c.outputs),
      weights(net.num_parameters()), sample_weights(kSamples);
  for (double& t : targets) t = normal(rng);
  for (double& w : weights) w = 0.5 * normal(rng);
  for (double& s : sample_weights) s = 0.5 + std::abs(normal(rng));
  Scaling scaling;
  for (size_t a = 0; a < d; ++a) {
    scaling.input_scale.push_back(0.5 + 0.1 * static_cast<double>(a % 7));
    scaling.input_offset.push_back(
        a == 1 ? -5.0 : -0.3 + 0.05 * static_cast<double>(a % 5));
  }
  scaling.target_scale.assign(c.outputs, 0.7);
  scaling.target_offset.assign(c.outputs, 0.2);
  const RobustLoss loss(Loss::kHuber, 0.5);
  parallel::ThreadPool pool(c.threads);

  NormalEquations sums[2];
  for (int sparse = 0; sparse < 2; ++sparse) {
    LocalNormalEquationSource source(&net, inputs.data(), targets.data(),
                                     kSamples, &scaling,
                                     c.weighted ? &loss : nullptr, &pool);
    source.set_sparse_first_layer(sparse == 1);
    ASSERT_EQ(source.sparse_first_layer(), sparse == 1);
    if (c.weighted) source.set_sample_weights(sample_weights.data());
    source.set_curvature_stride(c.stride);
    source.Evaluate(weights.data(), &sums[sparse]);
  }
  const Eigen::MatrixXd dense = sums[0].jtj.triangularView<Eigen::Lower>();
  const Eigen::MatrixXd sparse = sums[1].jtj.triangularView<Eigen::Lower>();
  const double scale = dense.cwiseAbs().maxCoeff();
  EXPECT_LT((sparse - dense).cwiseAbs().maxCoeff(), 1e-12 * scale);
  EXPECT_LT((sums[1].jtr - sums[0].jtr).cwiseAbs().maxCoeff(),
            1e-12 * sums[0].jtr.cwiseAbs().maxCoeff());
  EXPECT_DOUBLE_EQ(sums[1].cost, sums[0].cost);
}

INSTANTIATE_TEST_SUITE_P(Cases, SparseFirstLayerTest,
                         ::testing::Values(Case{{40, 3}, 1, 1, 1, false},
                                           Case{{40, 3}, 2, 2, 1, true},
                                           Case{{40, 4, 3}, 1, 2, 2, true},
                                           Case{{40, 4, 3}, 3, 1, 3, false},
                                           Case{{40}, 2, 2, 1, true}));

// Inputs without zeros keep the rank updates.
TEST(SparseFirstLayerChoice, DenseInputsKeepRankUpdates) {
  const ann::Layout layout({40, 3});
  std::vector<double> inputs = Inputs(40);
  for (double& x : inputs) x += 1.0;
  EXPECT_EQ(SparseFirstLayer::Of(layout, inputs.data(), kSamples), nullptr);
  inputs = Inputs(40);
  EXPECT_NE(SparseFirstLayer::Of(layout, inputs.data(), kSamples), nullptr);
}

// Sums of several segments are the same, to the bit, on any number of
// threads.
TEST(SparseFirstLayerThreads, DoNotChangeTheSums) {
  const size_t samples = 3000;  // three segments
  const Net net({40, 3});
  const std::vector<double> inputs = Inputs(40, samples);
  std::vector<double> targets(samples), weights(net.num_parameters());
  for (size_t k = 0; k < samples; ++k) targets[k] = inputs[k * 40] - 0.5;
  for (size_t i = 0; i < weights.size(); ++i) {
    weights[i] = 0.1 * static_cast<double>(i % 7) - 0.3;
  }
  Scaling scaling;
  scaling.input_scale.assign(40, 0.8);
  scaling.input_offset.assign(40, -0.2);
  scaling.target_scale = {1.0};
  scaling.target_offset = {0.0};
  NormalEquations sums[2];
  for (int threads = 1; threads <= 2; ++threads) {
    parallel::ThreadPool pool(threads + 1);
    LocalNormalEquationSource source(&net, inputs.data(), targets.data(),
                                     samples, &scaling, nullptr, &pool);
    ASSERT_TRUE(source.sparse_first_layer());
    source.Evaluate(weights.data(), &sums[threads - 1]);
  }
  const Eigen::MatrixXd one = sums[0].jtj.triangularView<Eigen::Lower>();
  const Eigen::MatrixXd two = sums[1].jtj.triangularView<Eigen::Lower>();
  EXPECT_EQ(one, two);
  EXPECT_EQ(sums[0].jtr, sums[1].jtr);
}

}  // namespace
}  // namespace lm
}  // namespace kelvane
