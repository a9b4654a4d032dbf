/*
 * Checks the residuals and Jacobian that TrainEvaluator computes for a block of samples. Values
 * are compared with GenericEvaluator and derivatives with central differences over several
 * topologies, while the layout tests fix the position of each weight by small cases worked out
 * directly. The same const evaluator is also called from several threads, which must not disturb
 * each other.
 */
#include "ann/train_evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "ann/generic_evaluator.h"
#include "random_fill.h"

namespace kelvane {
namespace ann {
namespace {

// Owns the data whose pointers are passed to TrainEvaluator. RandomChunk initialises it by
// position, so the order of the members matters.
struct Chunk {
  std::vector<size_t> layers;
  std::vector<double> inputs;
  std::vector<double> targets;
  std::vector<double> weights;
};

Chunk RandomChunk(const std::vector<size_t>& layers, size_t num_samples,
                  unsigned seed) {
  Chunk chunk{layers, {}, {}, {}};
  chunk.inputs.resize(layers[0] * num_samples);
  chunk.targets.resize(num_samples);
  chunk.weights.resize(GenericEvaluator<double>(layers).num_parameters());
  FillRandomProblem(seed, 0.8, &chunk.inputs, &chunk.targets, &chunk.weights);
  return chunk;
}

class TrainEvaluatorTest
    : public ::testing::TestWithParam<std::vector<size_t>> {};

// The bool argument decides whether the targets are subtracted: true gives residuals, false the
// bare network outputs. A null Jacobian pointer asks for values alone.
TEST_P(TrainEvaluatorTest, ResidualsMatchNetworkMinusTargets) {
  const Chunk c = RandomChunk(GetParam(), 37, 1);
  const TrainEvaluator evaluator(c.layers, c.inputs.data(), c.targets.data(),
                                 37);
  ASSERT_EQ(evaluator.num_samples(), 37u);
  ASSERT_EQ(evaluator.num_parameters(), c.weights.size());

  GenericEvaluator<double> net(c.layers);
  net.set_weights(c.weights.data());
  const Eigen::MatrixXd outputs = net.Evaluate(
      Eigen::Map<const Eigen::MatrixXd>(c.inputs.data(), c.layers[0], 37));

  std::vector<double> residuals(37), raw(37);
  evaluator.EvaluateImpl(c.weights.data(), residuals.data(), true, nullptr);
  evaluator.EvaluateImpl(c.weights.data(), raw.data(), false, nullptr);
  for (size_t k = 0; k < 37; ++k) {
    EXPECT_NEAR(residuals[k], outputs(0, k) - c.targets[k], 1e-13);
    EXPECT_NEAR(raw[k], outputs(0, k), 1e-13);
  }
}

TEST_P(TrainEvaluatorTest, JacobianMatchesCentralDifferences) {
  const size_t n = 9;
  Chunk c = RandomChunk(GetParam(), n, 2);
  const TrainEvaluator evaluator(c.layers, c.inputs.data(), c.targets.data(),
                                 n);
  const size_t p = evaluator.num_parameters();
  // Poison the output so that an unwritten element shows.
  std::vector<double> jacobian(n * p, std::nan("")), residuals(n);
  evaluator.EvaluateImpl(c.weights.data(), residuals.data(), true,
                         jacobian.data());

  // Targets are constants, so leaving them out must not change a single bit of the Jacobian. As
  // NaN is unequal to itself, the comparison also fails if both runs leave the same element
  // unwritten.
  std::vector<double> without(n * p, std::nan("")), raw(n);
  evaluator.EvaluateImpl(c.weights.data(), raw.data(), false, without.data());
  EXPECT_EQ(jacobian, without);

  // The truncation error falls with h squared while rounding grows as 1 / h, and 1e-6 keeps both
  // well below the tolerance of 1e-7.
  const double h = 1e-6;
  std::vector<double> plus(n), minus(n);
  for (size_t j = 0; j < p; ++j) {
    std::vector<double> w = c.weights;
    w[j] += h;
    evaluator.EvaluateImpl(w.data(), plus.data(), true, nullptr);
    // From w + h this goes to w - h. The weights are copied afresh for each j, so no rounding is
    // carried to the next column.
    w[j] -= 2 * h;
    evaluator.EvaluateImpl(w.data(), minus.data(), true, nullptr);
    for (size_t k = 0; k < n; ++k) {
      const double numeric = (plus[k] - minus[k]) / (2 * h);
      // Rows are samples and columns are weights, stored row by row.
      EXPECT_NEAR(jacobian[k * p + j], numeric, 1e-7 * (1 + std::fabs(numeric)))
          << "row " << k << " column " << j;
    }
  }
}

// Threads share the evaluator but write to buffers of their own. Results must equal the
// single-threaded run exactly, so scratch memory shared between calls would show as a difference;
// the 20 repeats make overlapping calls likelier.
TEST_P(TrainEvaluatorTest, ConcurrentCallsAgree) {
  const size_t n = 200;
  const Chunk c = RandomChunk(GetParam(), n, 3);
  const TrainEvaluator evaluator(c.layers, c.inputs.data(), c.targets.data(),
                                 n);
  const size_t p = evaluator.num_parameters();
  std::vector<double> expected(n * p), expected_residuals(n);
  evaluator.EvaluateImpl(c.weights.data(), expected_residuals.data(), true,
                         expected.data());
  std::vector<std::vector<double>> jacobians(4, std::vector<double>(n * p));
  std::vector<std::vector<double>> residuals(4, std::vector<double>(n));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is captured by reference and outlives them thanks to the join below.
    threads.emplace_back([&, i] {
      for (int repeat = 0; repeat < 20; ++repeat) {
        evaluator.EvaluateImpl(c.weights.data(), residuals[i].data(), true,
                               jacobians[i].data());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(jacobians[i], expected);
    EXPECT_EQ(residuals[i], expected_residuals);
  }
}

// Covers no hidden layer, one and two hidden layers, a hidden layer without neurons, and one wider
// than the number of samples in the Jacobian test.
INSTANTIATE_TEST_SUITE_P(Topologies, TrainEvaluatorTest,
                         ::testing::Values(std::vector<size_t>{3},
                                           std::vector<size_t>{3, 4},
                                           std::vector<size_t>{2, 5, 3},
                                           std::vector<size_t>{2, 0},
                                           std::vector<size_t>{1, 20}));

// In a linear model the derivative is 1 for the bias and the input itself for each weight. The
// residuals are 0.5 + 1 + 2 + 3 = 6.5 and 0.5 + 4 + 5 + 6 = 15.5, the targets being zero.
TEST(TrainEvaluatorLayoutTest, LinearModelRowsAreOneThenInputs) {
  const std::vector<double> inputs = {1, 2, 3, 4, 5, 6};
  const std::vector<double> targets = {0, 0};
  const TrainEvaluator evaluator({3}, inputs.data(), targets.data(), 2);
  ASSERT_EQ(evaluator.num_parameters(), 4u);
  std::vector<double> jacobian(8), residuals(2);
  const std::vector<double> w = {0.5, 1, 1, 1};
  evaluator.EvaluateImpl(w.data(), residuals.data(), true, jacobian.data());
  EXPECT_EQ(jacobian, (std::vector<double>{1, 1, 2, 3, 1, 4, 5, 6}));
  EXPECT_EQ(residuals, (std::vector<double>{6.5, 15.5}));
}

// For {3, 4} the weights are 4 hidden biases (0 to 3), 12 input weights (4 to 15), the output bias
// (16) and 4 output weights (17 to 20). The derivative by an output weight is the tanh output of
// its neuron.
TEST(TrainEvaluatorLayoutTest, HiddenOutputsSitAfterTheOutputBias) {
  const Chunk c = RandomChunk({3, 4}, 5, 4);
  const TrainEvaluator evaluator(c.layers, c.inputs.data(), c.targets.data(),
                                 5);
  ASSERT_EQ(evaluator.num_parameters(), 21u);
  std::vector<double> jacobian(5 * 21), residuals(5);
  evaluator.EvaluateImpl(c.weights.data(), residuals.data(), true,
                         jacobian.data());
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(jacobian[k * 21 + 16], 1.0);
    for (size_t r = 0; r < 4; ++r) {
      double sum = c.weights[r];
      for (size_t i = 0; i < 3; ++i) {
        // Input weights are grouped by input, not by neuron: neuron 1 and input 2 meet at 4 + 1 +
        // 4 * 2 = 13.
        sum += c.weights[4 + r + 4 * i] * c.inputs[k * 3 + i];
      }
      EXPECT_NEAR(jacobian[k * 21 + 17 + r], std::tanh(sum), 1e-15);
    }
  }
}

// With no samples the data pointers may be null, and neither output may be touched; the sentinel
// stands in for both.
TEST(TrainEvaluatorLayoutTest, EmptyChunkWritesNothing) {
  const TrainEvaluator evaluator({2, 3}, nullptr, nullptr, 0);
  EXPECT_EQ(evaluator.num_samples(), 0u);
  EXPECT_EQ(evaluator.num_parameters(), 13u);
  const std::vector<double> w(13, 1.0);
  double sentinel = 42.0;
  evaluator.EvaluateImpl(w.data(), &sentinel, true, &sentinel);
  EXPECT_EQ(sentinel, 42.0);
}

TEST(TrainEvaluatorLayoutTest, CopiesAreDeep) {
  std::vector<double> inputs = {1, 2}, targets = {3};
  std::vector<TrainEvaluator> evaluators;
  evaluators.emplace_back(std::vector<size_t>{2}, inputs.data(), targets.data(),
                          1);
  // Overwriting the source and then destroying the first evaluator leaves the copy with its own
  // data. An evaluator still reading the caller's inputs would give 1 - 3 = -2 instead of 1.
  inputs.assign(2, 0.0);
  const TrainEvaluator copy = evaluators[0];
  evaluators.clear();
  const std::vector<double> w = {1, 1, 1};
  double residual = 0;
  copy.EvaluateImpl(w.data(), &residual, true, nullptr);
  EXPECT_EQ(residual, 1 + 1 + 2 - 3);
}

}  // namespace
}  // namespace ann
}  // namespace kelvane
