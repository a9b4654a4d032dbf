/*
 * Exercises TrainCeres from refused arguments to finished fits, and ToString for a single progress
 * line. Where network values matter, Outputs computes the reference through GenericEvaluator.
 * Several tests stop the solver at iteration 0 through the callback, so that the initial cost and
 * the starting weights can be checked against a direct computation. Bad arguments come back as a
 * failed Status with the result left alone, whereas a refusal by Ceres itself shows in
 * result.summary under an ok status. Exceptions from the callback pass through to the caller.
 */
#include "ann/train_ceres.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ann/generic_evaluator.h"
#include "random_fill.h"

namespace kelvane {
namespace ann {
namespace {

// Evaluates the network without the trainer, as the reference for its results. The inputs hold
// layers[0] consecutive values for each sample, which is a column-major matrix with a sample per
// column, so the sample count follows by division and layers[0] must not be zero.
std::vector<double> Outputs(const std::vector<size_t>& layers,
                            const std::vector<double>& weights,
                            const std::vector<double>& inputs) {
  GenericEvaluator<double> net(layers);
  net.set_weights(weights.data());
  const auto n = static_cast<Eigen::Index>(layers[0]);
  const Eigen::MatrixXd out = net.Evaluate(Eigen::Map<const Eigen::MatrixXd>(
      inputs.data(), n, static_cast<Eigen::Index>(inputs.size()) / n));
  return std::vector<double>(out.data(), out.data() + out.size());
}

// Builds a problem that passes the argument checks: the weight count is taken from
// GenericEvaluator, so it fits any layer list. The remaining options keep their defaults,
// including normalization 1, and tests that compare weights or costs exactly as given must set it
// to 0.
TrainCeresOptions RandomOptions(const std::vector<size_t>& layers,
                                size_t num_samples, unsigned seed) {
  TrainCeresOptions options;
  options.layers = layers;
  options.inputs.resize(layers[0] * num_samples);
  options.targets.resize(num_samples);
  options.weights.resize(GenericEvaluator<double>(layers).num_parameters());
  FillRandomProblem(seed, 0.5, &options.inputs, &options.targets,
                    &options.weights);
  return options;
}

// Iteration 0 is the evaluation of the starting point, before any step. Returning false there
// leaves the weights where they began and makes the initial cost the outcome of the run.
void StopAtFirstIteration(TrainCeresOptions* options) {
  options->callback = [](const ceres::IterationSummary&) { return false; };
}

struct StatusCase {
  std::string name;
  std::vector<size_t> layers;
  size_t num_inputs;
  size_t num_targets;
  size_t num_weights;
  std::string message;
  // Last and with a default, so that rows not concerned with threads can leave it out.
  int num_threads = 1;
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class TrainCeresStatusTest : public ::testing::TestWithParam<StatusCase> {};

// Each row must be refused before the solver starts. The weights {-1.0} are a marker that no
// training would leave in place, so finding them unchanged shows that the result was not written.
TEST_P(TrainCeresStatusTest, RefusesWithMessageAndLeavesResult) {
  const StatusCase& c = GetParam();
  TrainCeresOptions options;
  options.solver_options.num_threads = c.num_threads;
  options.layers = c.layers;
  options.inputs.assign(c.num_inputs, 0.5);
  options.targets.assign(c.num_targets, 0.5);
  options.weights.assign(c.num_weights, 0.1);
  // A failure status leaves the loss function to the caller.
  auto* loss = new ceres::HuberLoss(0.5);
  options.loss_function = loss;
  TrainCeresResult result;
  result.weights = {-1.0};
  const Status status = TrainCeres(options, &result);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message(), c.message);
  EXPECT_EQ(status.code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(result.weights, std::vector<double>{-1.0});
  // Needed because TrainCeres takes over the loss function when it goes on to solve, but not when
  // it refuses the arguments.
  delete loss;
}

// Rows with more than one fault fix the order of the checks. Layers come before samples, samples
// before the number of inputs, and threads before weights: ThreadsBeforeWeights also has 20
// weights where 21 are due, yet must report the threads. The expected 21 for {3, 4} is 4 * (3 + 1)
// for the hidden layer plus 4 + 1 for the output.
INSTANTIATE_TEST_SUITE_P(
    Checks, TrainCeresStatusTest,
    ::testing::Values(
        StatusCase{"NoLayers", {}, 0, 0, 0, "AAN layers are not provided"},
        StatusCase{
            "NoLayersWithData", {}, 6, 3, 13, "AAN layers are not provided"},
        StatusCase{"NoSamples", {2, 3}, 0, 0, 13, "No samples provided"},
        StatusCase{
            "NoSamplesBeforeInputs", {0}, 0, 0, 1, "No samples provided"},
        StatusCase{"ZeroInputs", {0, 4}, 0, 3, 9, "Invalid number of inputs"},
        StatusCase{"InputsBeyond32Bits",
                   {(size_t{1} << 32) + 2},
                   2,
                   1,
                   1,
                   "Invalid number of inputs"},
        StatusCase{"Inconsistent",
                   {3},
                   29,
                   10,
                   4,
                   "Inconsisten number of parameters INPUTS(3)*SAMPLES(10) "
                   "!= INPUTS_SIZE(29"},
        StatusCase{"WrongWeights",
                   {3, 4},
                   30,
                   10,
                   20,
                   "Wrong weights size, got 20, exepected 21"},
        StatusCase{"TooManyThreads",
                   {3, 4},
                   30,
                   10,
                   21,
                   "Too many threads: 1025, at most 1024 are supported",
                   1025},
        StatusCase{"ThreadsBeforeWeights",
                   {3, 4},
                   30,
                   10,
                   20,
                   "Too many threads: 2147483647, at most 1024 are "
                   "supported",
                   2147483647}),
    [](const auto& info) { return info.param.name; });

// The objective is the sum over chunks of rho(sum of the chunk's squared
// residuals) / 2, so with a robust loss the initial cost shows where the
// chunk boundaries lie.
struct ChunkCase {
  size_t num_samples;
  int num_threads;
  // Expected chunk sizes in sample order. They must add up to num_samples, which the test asserts
  // after its loop.
  std::vector<size_t> sizes;
};

void PrintTo(const ChunkCase& c, std::ostream* os) {
  *os << c.num_samples << " samples, " << c.num_threads << " threads";
}

class TrainCeresChunkTest : public ::testing::TestWithParam<ChunkCase> {};

// Recomputes the robust cost from the expected boundaries. The Cauchy loss is not linear, so
// moving a sample to another chunk changes the sum: squared residuals 1 and 1 give 0.125 * log(9),
// about 0.27, in one chunk but 0.25 * log(5), about 0.40, in two.
TEST_P(TrainCeresChunkTest, ChunkBoundaries) {
  const ChunkCase& c = GetParam();
  TrainCeresOptions options = RandomOptions({2, 3}, c.num_samples, 7);
  // Without normalisation the solver sees the raw inputs, the same ones that Outputs evaluates
  // below.
  options.normalization = 0;
  options.solver_options.num_threads = c.num_threads;
  const double b = 0.25;  // CauchyLoss(0.5): rho(s) = b log(1 + s / b)
  options.loss_function = new ceres::CauchyLoss(0.5);
  StopAtFirstIteration(&options);
  TrainCeresResult result;
  ASSERT_TRUE(TrainCeres(options, &result).ok());

  const std::vector<double> outputs =
      Outputs(options.layers, options.weights, options.inputs);
  double expected = 0;
  size_t first = 0;
  for (size_t size : c.sizes) {
    double sum = 0;
    for (size_t k = first; k < first + size; ++k) {
      sum += std::pow(outputs[k] - options.targets[k], 2);
    }
    expected += 0.5 * b * std::log1p(sum / b);
    first += size;
  }
  ASSERT_EQ(first, c.num_samples);
  EXPECT_NEAR(result.summary.initial_cost, expected, 1e-12 * expected);
  // Empty chunks count as residual blocks too: 5 samples on one thread still give 8 blocks, 7 of
  // them without residuals.
  EXPECT_EQ(result.summary.num_residual_blocks,
            static_cast<int>(c.sizes.size()));
  EXPECT_EQ(result.summary.num_residuals, static_cast<int>(c.num_samples));
}

// Lists count - 1 chunks of the given size and then the last one, so count must be at least 1.
// Sizes(8, 1, 3) is seven ones and a 3, 10 samples in all.
std::vector<size_t> Sizes(size_t count, size_t size, size_t last) {
  std::vector<size_t> sizes(count - 1, size);
  sizes.push_back(last);
  return sizes;
}

// The rows expect 8 chunks per thread, each of num_samples / chunks rounded down, with the
// remainder added to the last. For 100 samples on 4 threads that is 32 chunks: 31 of 3 make 93,
// and the last takes 7.
INSTANTIATE_TEST_SUITE_P(Chunks, TrainCeresChunkTest,
                         ::testing::Values(ChunkCase{10, 1, Sizes(8, 1, 3)},
                                           ChunkCase{100, 4, Sizes(32, 3, 7)},
                                           ChunkCase{5, 1, Sizes(8, 0, 5)},
                                           ChunkCase{40, 2, Sizes(16, 2, 10)}));

// With no loss function the cost is half the plain sum of squares, so grouping can change it by
// rounding alone. The 50 samples are split as 7 chunks of 6 and one of 8 on one thread, and as 15
// of 3 and one of 5 on two.
TEST(TrainCeresTest, PlainObjectiveDoesNotDependOnChunks) {
  double costs[2];
  for (int threads : {1, 2}) {
    TrainCeresOptions options = RandomOptions({2, 3}, 50, 8);
    options.normalization = 0;
    options.solver_options.num_threads = threads;
    StopAtFirstIteration(&options);
    TrainCeresResult result;
    ASSERT_TRUE(TrainCeres(options, &result).ok());
    costs[threads - 1] = result.summary.initial_cost;
  }
  EXPECT_NEAR(costs[0], costs[1], 1e-12 * costs[0]);
}

TEST(TrainCeresTest, FitsARepresentableFunction) {
  // Targets from a known (1, 3) network; start from perturbed weights.
  const std::vector<size_t> layers = {1, 3};
  const std::vector<double> truth = {0.2, -0.4, 0.1, 1.5, -1.0,
                                     0.7, 0.3,  1.2, 0.8, -0.6};
  TrainCeresOptions options;
  options.layers = layers;
  for (int k = 0; k < 200; ++k) options.inputs.push_back(-2.0 + 0.02 * k);
  options.targets = Outputs(layers, truth, options.inputs);
  options.weights = truth;
  for (size_t j = 0; j < truth.size(); ++j) {
    // Shifts even positions by -0.1 and odd ones by +0.15, far enough for a visible initial cost
    // yet close to a known solution.
    options.weights[j] += (j % 2 ? 0.15 : -0.1);
  }
  options.solver_options.max_num_iterations = 200;
  // A tight tolerance, since a looser one could end the run before the cost falls below the 1e-12
  // checked here.
  options.solver_options.function_tolerance = 1e-15;
  options.solver_options.num_threads = 2;
  int calls = 0;
  options.callback = [&calls](const ceres::IterationSummary&) {
    ++calls;
    return true;
  };
  TrainCeresResult result;
  ASSERT_TRUE(TrainCeres(options, &result).ok());
  EXPECT_LT(result.summary.final_cost, 1e-12);
  EXPECT_GT(result.summary.initial_cost, 1e-2);
  // The callback runs once for each recorded iteration, iteration 0 included.
  EXPECT_EQ(calls, static_cast<int>(result.summary.iterations.size()));
  // Compares outputs, not weights, because different weights can describe the same function, for
  // instance after swapping two hidden neurons. Evaluating on raw inputs also checks that the
  // default normalisation was folded into the weights.
  const std::vector<double> fitted =
      Outputs(layers, result.weights, options.inputs);
  for (size_t k = 0; k < fitted.size(); ++k) {
    EXPECT_NEAR(fitted[k], options.targets[k], 1e-5);
  }
}

TEST(TrainCeresTest, CallbackFalseEndsAfterFirstIteration) {
  TrainCeresOptions options = RandomOptions({2, 3}, 30, 9);
  options.normalization = 0;
  StopAtFirstIteration(&options);
  TrainCeresResult result;
  ASSERT_TRUE(TrainCeres(options, &result).ok());
  // Ceres reports USER_SUCCESS when a callback asks it to end successfully, which is what false is
  // turned into.
  EXPECT_EQ(result.summary.termination_type, ceres::USER_SUCCESS);
  ASSERT_EQ(result.summary.iterations.size(), 1u);
  EXPECT_EQ(result.summary.iterations[0].iteration, 0);
  EXPECT_EQ(result.weights, options.weights);
}

// Stopped at iteration 0 the solved network is the initial one, so the
// returned weights on raw inputs must reproduce the initial network on
// inputs normalised with statistics over all samples.
class TrainCeresNormalizationTest : public ::testing::TestWithParam<int> {};

TEST_P(TrainCeresNormalizationTest, FoldedWeightsTakeRawInputs) {
  const int kind = GetParam();
  TrainCeresOptions options = RandomOptions({2, 4}, 60, 10);
  for (size_t k = 0; k < 60; ++k) {
    // Gives the two inputs very different offsets and scales, so that mixing up their statistics
    // or leaving them raw would shift the outputs visibly.
    options.inputs[2 * k] = 1000.0 + 50.0 * options.inputs[2 * k];
    options.inputs[2 * k + 1] = -3.0 + 0.01 * options.inputs[2 * k + 1];
  }
  options.normalization = kind;
  options.solver_options.num_threads = 2;
  StopAtFirstIteration(&options);
  TrainCeresResult result;
  ASSERT_TRUE(TrainCeres(options, &result).ok());

  std::vector<double> normalized = options.inputs;
  for (size_t i = 0; i < 2; ++i) {
    double mean = 0, low = 1e300, high = -1e300;
    for (size_t k = 0; k < 60; ++k) {
      const double x = options.inputs[2 * k + i];
      mean += x / 60;
      low = std::min(low, x);
      high = std::max(high, x);
    }
    double variance = 0;
    for (size_t k = 0; k < 60; ++k) {
      // Divides by 59, one less than the 60 samples, as the sample variance does.
      variance += std::pow(options.inputs[2 * k + i] - mean, 2) / 59;
    }
    for (size_t k = 0; k < 60; ++k) {
      double& x = normalized[2 * k + i];
      // Kind 1 gives mean 0 and deviation 1. Kind 2 maps the range to [-1, 1]: x = low yields (low
      // - high) / (high - low) = -1, and x = high yields 1.
      x = kind == 1 ? (x - mean) / std::sqrt(variance)
                    : (2 * x - low - high) / (high - low);
    }
  }
  const auto expected = Outputs(options.layers, options.weights, normalized);
  const auto got = Outputs(options.layers, result.weights, options.inputs);
  for (size_t k = 0; k < 60; ++k) {
    EXPECT_NEAR(got[k], expected[k], 1e-9 * (1 + std::fabs(expected[k])));
  }
  // The statistics are far from mean 0 and scale 1, so folding them in must change the weights.
  EXPECT_NE(result.weights, options.weights);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TrainCeresNormalizationTest,
                         ::testing::Values(1, 2));

TEST(TrainCeresTest, ConstantInputStaysFinite) {
  for (int kind : {1, 2}) {
    TrainCeresOptions options = RandomOptions({2, 3}, 40, 11);
    // The second input has zero deviation and zero range, and dividing by either would put NaN or
    // infinity into the weights.
    for (size_t k = 0; k < 40; ++k) options.inputs[2 * k + 1] = 7.0;
    options.normalization = kind;
    options.solver_options.max_num_iterations = 5;
    TrainCeresResult result;
    ASSERT_TRUE(TrainCeres(options, &result).ok());
    EXPECT_TRUE(std::isfinite(result.summary.final_cost));
    for (double w : result.weights) EXPECT_TRUE(std::isfinite(w));
  }
  // A single sample has no deviation either.
  TrainCeresOptions options = RandomOptions({2, 3}, 1, 12);
  options.normalization = 1;
  StopAtFirstIteration(&options);
  TrainCeresResult result;
  ASSERT_TRUE(TrainCeres(options, &result).ok());
  for (double w : result.weights) EXPECT_TRUE(std::isfinite(w));
  // A lone sample equals its own mean, so it is normalised to zeros and the folded weights must
  // give what the initial network gives at the origin.
  EXPECT_NEAR(Outputs({2, 3}, result.weights, options.inputs)[0],
              Outputs({2, 3}, options.weights, {0.0, 0.0})[0], 1e-12);
}

// Zero threads passes the argument checks of TrainCeres and is turned down by Ceres. The status is
// therefore ok, the weights come back as given, and the reason has to be read from the summary.
TEST(TrainCeresTest, SolverRefusalIsReportedInSummary) {
  TrainCeresOptions options = RandomOptions({2, 3}, 20, 13);
  options.normalization = 0;
  options.solver_options.num_threads = 0;
  TrainCeresResult result;
  ASSERT_TRUE(TrainCeres(options, &result).ok());
  EXPECT_EQ(result.weights, options.weights);
  EXPECT_NE(result.summary.message.find("num_threads"), std::string::npos)
      << result.summary.message;
}

TEST(TrainCeresTest, ThrowingCallbackPropagatesAndReleasesEverything) {
  TrainCeresOptions options = RandomOptions({2, 3}, 50, 14);
  // Not deleted in this test: the solve has begun by the time the callback throws, so the loss
  // belongs to TrainCeres.
  options.loss_function = new ceres::HuberLoss(0.5);
  options.solver_options.num_threads = 2;
  int calls = 0;
  options.callback = [&calls](const ceres::IterationSummary&) -> bool {
    // The first call is for iteration 0, so the exception leaves the solver after it has attempted
    // a step.
    if (++calls == 2) throw std::runtime_error("stop");
    return true;
  };
  TrainCeresResult result;
  EXPECT_THROW(static_cast<void>(TrainCeres(options, &result)),
               std::runtime_error);
  EXPECT_EQ(calls, 2);
}

// An empty std::function is not checked for up front; calling it throws, and that exception
// reaches the caller like one thrown by the callback itself.
TEST(TrainCeresTest, EmptyCallbackThrowsBadFunctionCall) {
  TrainCeresOptions options = RandomOptions({2}, 10, 15);
  options.callback = nullptr;
  TrainCeresResult result;
  EXPECT_THROW(static_cast<void>(TrainCeres(options, &result)),
               std::bad_function_call);
}

TEST(TrainCeresTest, DefaultsFixDenseQr) {
  const TrainCeresOptions options;
  EXPECT_EQ(options.solver_options.linear_solver_type, ceres::DENSE_QR);
  EXPECT_EQ(options.solver_options.preconditioner_type, ceres::JACOBI);
  EXPECT_EQ(options.solver_options.dense_linear_algebra_library_type,
            ceres::EIGEN);
  EXPECT_EQ(options.solver_options.sparse_linear_algebra_library_type,
            ceres::NO_SPARSE);
  EXPECT_EQ(options.solver_options.trust_region_strategy_type,
            ceres::LEVENBERG_MARQUARDT);
  EXPECT_EQ(options.normalization, 1);
  EXPECT_EQ(options.loss_function, nullptr);
  // The default callback returns true, which lets the solver go on.
  EXPECT_TRUE(options.callback(ceres::IterationSummary()));
}

ceres::IterationSummary Iteration(int iteration, double cost,
                                  double cost_change, double gradient,
                                  double step, double decrease, double radius,
                                  double eta, int linear_iterations) {
  ceres::IterationSummary summary;
  summary.iteration = iteration;
  summary.cost = cost;
  summary.cost_change = cost_change;
  summary.gradient_max_norm = gradient;
  summary.step_norm = step;
  summary.relative_decrease = decrease;
  summary.trust_region_radius = radius;
  summary.eta = eta;
  summary.linear_solver_iterations = linear_iterations;
  return summary;
}

// The iteration number is padded to four columns and the cost has six decimals, the other reals
// two. Real numbers keep a column for the sign, so a negative cost change gives "d:-3.50e-04"
// where a positive one has a space, and the columns stay aligned.
TEST(ToStringTest, FormatsProgressLines) {
  EXPECT_EQ(ToString(Iteration(0, 1.5, 0, 0.0025, 0, 0, 1e4, 0.1, 0)),
            "   0: f: 1.500000e+00 d: 0.00e+00 g: 2.50e-03 h: 0.00e+00 rho: "
            "0.00e+00 mu: 1.00e+04 eta: 1.00e-01 li:  0");
  EXPECT_EQ(ToString(Iteration(12, 0.0123456, -3.5e-4, 1.25e-6, 0.5, 0.98, 3e5,
                               0.1, 1)),
            "  12: f: 1.234560e-02 d:-3.50e-04 g: 1.25e-06 h: 5.00e-01 rho: "
            "9.80e-01 mu: 3.00e+05 eta: 1.00e-01 li:  1");
}

}  // namespace
}  // namespace ann
}  // namespace kelvane
