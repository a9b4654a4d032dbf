/*
 * Checks the evaluator's forward pass through its flat weight vector: layout, sizes, degenerate
 * topologies and outputs. A scalar reference reads the same flat vector in long double, and a
 * parameterised test holds the double and float evaluators against it on seeded random weights and
 * inputs. The layer list gives the inputs and hidden widths, and the evaluator appends the single
 * linear output. Each sample is one column of the input matrix and yields one entry of the output
 * row.
 */
#include "ann/generic_evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <vector>

namespace kelvane {
namespace ann {
namespace {

// Forward pass written straight from the flat layout, one sample at a time,
// in long double: b_i at o_i + r, W_i(r, c) at o_i + n_{i+1} + r + c n_{i+1}.
long double ReferenceOutput(std::vector<size_t> layers,
                            const std::vector<double>& flat,
                            const std::vector<double>& sample) {
  layers.push_back(1);
  std::vector<long double> a(sample.begin(), sample.end());
  size_t offset = 0;
  for (size_t i = 0; i + 1 < layers.size(); ++i) {
    const size_t rows = layers[i + 1], cols = layers[i];
    std::vector<long double> next(rows);
    for (size_t r = 0; r < rows; ++r) {
      long double sum = flat[offset + r];
      for (size_t c = 0; c < cols; ++c) {
        sum += flat[offset + rows + r + c * rows] * a[c];
      }
      // Only the last step stays linear: for {3, 5, 4, 1}, steps 0 and 1 take tanh and step 2 does
      // not.
      next[r] = i + 2 < layers.size() ? std::tanh(sum) : sum;
    }
    offset += rows * (cols + 1);
    a.swap(next);
  }
  return a.empty() ? 0.0L : a[0];
}

// The 13 weights are 3 * (2 + 1) into the hidden layer and 1 * (3 + 1) into the output. Distinct
// values reveal any weight that comes back out of place.
TEST(GenericEvaluatorTest, FlatLayoutRoundTrip) {
  GenericEvaluator<double> net({2, 3});
  EXPECT_EQ(net.layers(), (std::vector<size_t>{2, 3, 1}));
  ASSERT_EQ(net.num_parameters(), 13u);
  std::vector<double> flat(13);
  std::iota(flat.begin(), flat.end(), 0.0);
  net.set_weights(flat.data());
  EXPECT_EQ(net.weights(), flat);
}

// With the output as the only layer there is nothing to read, so a null weight pointer is
// accepted.
TEST(GenericEvaluatorTest, EmptyListIsIdentity) {
  GenericEvaluator<double> net({});
  EXPECT_EQ(net.layers(), (std::vector<size_t>{1}));
  EXPECT_EQ(net.num_parameters(), 0u);
  net.set_weights(nullptr);
  EXPECT_TRUE(net.weights().empty());
  Eigen::MatrixXd x(1, 3);
  x << 1.5, -2.0, 7.0;
  EXPECT_EQ(net.Evaluate(x), x);
}

TEST(GenericEvaluatorTest, ParameterCounts) {
  EXPECT_EQ(GenericEvaluator<double>({5}).num_parameters(), 6u);
  // A trailing 1 is a hidden layer of width one, not the output: 1 * (4 + 1) + 1 * (1 + 1) = 7.
  // Below, width 0 leaves just the output bias.
  EXPECT_EQ(GenericEvaluator<double>({4, 1}).num_parameters(), 7u);
  EXPECT_EQ(GenericEvaluator<float>({2, 0}).num_parameters(), 1u);
  EXPECT_EQ(GenericEvaluator<double>({8, 32, 32}).num_parameters(),
            32u * 9 + 32 * 33 + 33);
}

TEST(GenericEvaluatorTest, ZeroSamplesGiveEmptyRow) {
  GenericEvaluator<double> net({2, 3});
  std::vector<double> flat(13, 0.5);
  net.set_weights(flat.data());
  const auto out = net.Evaluate(Eigen::MatrixXd(2, 0));
  EXPECT_EQ(out.rows(), 1);
  EXPECT_EQ(out.cols(), 0);
}

// Unchecked size arithmetic would wrap to small numbers here: huge + 1 becomes 0, and 2^40 * (2^40
// + 1) becomes 2^40. A following width of 0 must not hide the huge input count, and 2^62 + 1
// floats fit as a count but not in bytes.
TEST(GenericEvaluatorTest, SizesThatCannotBeAllocatedThrowBadAlloc) {
  const size_t huge = std::numeric_limits<size_t>::max();
  EXPECT_THROW(GenericEvaluator<double>({huge}), std::bad_alloc);
  EXPECT_THROW(GenericEvaluator<double>({huge, 0}), std::bad_alloc);
  EXPECT_THROW(GenericEvaluator<double>({size_t{1} << 40, size_t{1} << 40}),
               std::bad_alloc);
  EXPECT_THROW(GenericEvaluator<float>({size_t{1} << 62}), std::bad_alloc);
}

struct Topology {
  std::vector<size_t> layers;
  long num_samples;
};

class EvaluateTest : public ::testing::TestWithParam<Topology> {};

TEST_P(EvaluateTest, MatchesReferenceInBothPrecisions) {
  const auto& [layers, num_samples] = GetParam();
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal(0.0, 1.5);

  GenericEvaluator<double> net(layers);
  std::vector<double> flat(net.num_parameters());
  for (double& w : flat) w = normal(rng);
  net.set_weights(flat.data());

  std::vector<float> flat_float(flat.begin(), flat.end());
  GenericEvaluator<float> net_float(layers);
  net_float.set_weights(flat_float.data());
  // The reference gets the weights already rounded to float, so the looser tolerance covers only
  // the evaluator's own arithmetic.
  std::vector<double> flat_rounded(flat_float.begin(), flat_float.end());

  const long num_inputs = static_cast<long>(layers[0]);
  Eigen::MatrixXd x(num_inputs, num_samples);
  for (long k = 0; k < x.size(); ++k) x.data()[k] = normal(rng);
  const Eigen::MatrixXf x_float = x.cast<float>();

  const Eigen::MatrixXd out = net.Evaluate(x);
  const Eigen::MatrixXf out_float = net_float.Evaluate(x_float);
  ASSERT_EQ(out.rows(), 1);
  ASSERT_EQ(out.cols(), num_samples);
  ASSERT_EQ(out_float.cols(), num_samples);
  for (long k = 0; k < num_samples; ++k) {
    std::vector<double> sample(x.col(k).data(), x.col(k).data() + num_inputs);
    const long double expected = ReferenceOutput(layers, flat, sample);
    // Absolute near zero, relative for large outputs.
    EXPECT_NEAR(out(0, k), expected, 1e-12 * (1 + std::fabs(expected)));
    std::vector<double> sample_float(x_float.col(k).data(),
                                     x_float.col(k).data() + num_inputs);
    const long double expected_float =
        ReferenceOutput(layers, flat_rounded, sample_float);
    EXPECT_NEAR(out_float(0, k), expected_float,
                2e-5 * (1 + std::fabs(expected_float)));
  }
}

// Includes a hidden width of 0 and a network without inputs, where the output is its bias alone.
INSTANTIATE_TEST_SUITE_P(
    Topologies, EvaluateTest,
    ::testing::Values(Topology{{3}, 5}, Topology{{4, 1}, 9},
                      Topology{{2, 3}, 65}, Topology{{2, 0}, 3},
                      Topology{{3, 5, 4}, 17}, Topology{{1, 20}, 64},
                      Topology{{0}, 2}));

TEST(GenericEvaluatorTest, OutputIsNotSquashed) {
  GenericEvaluator<double> net({1, 1});
  // Hidden bias 0 and weight 10, then output bias 5 and weight 100: about 105, far outside the
  // range of tanh.
  const std::vector<double> flat = {0.0, 10.0, 5.0, 100.0};
  net.set_weights(flat.data());
  Eigen::MatrixXd x(1, 1);
  x << 1.0;
  EXPECT_NEAR(net.Evaluate(x)(0, 0), 5.0 + 100.0 * std::tanh(10.0), 1e-12);
}

TEST(GenericEvaluatorTest, HiddenWidthZeroGivesTheOutputBias) {
  GenericEvaluator<double> net({2, 0, 3});
  ASSERT_EQ(net.num_parameters(), 3u + 4u);
  // Hidden layer 2 sees no input: its values are tanh of its biases.
  const std::vector<double> flat = {0.1, -0.2, 0.3, 1.0, 2.0, 3.0, 4.0};
  // The empty layer takes no weights, so the first three values are hidden biases, followed by the
  // output bias and its three weights.
  net.set_weights(flat.data());
  Eigen::MatrixXd x = Eigen::MatrixXd::Random(2, 4);
  const double expected =
      1.0 + 2.0 * std::tanh(0.1) + 3.0 * std::tanh(-0.2) + 4.0 * std::tanh(0.3);
  for (long k = 0; k < 4; ++k)
    EXPECT_NEAR(net.Evaluate(x)(0, k), expected, 1e-15);
}

}  // namespace
}  // namespace ann
}  // namespace kelvane
