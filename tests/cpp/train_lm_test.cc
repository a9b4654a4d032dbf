#include "lm/train_lm.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ann/generic_evaluator.h"
#include "lm/start_trainer.h"
#include "random_fill.h"

namespace kelvane {
namespace lm {
namespace {

// Targets of a known (2, 3) network on random inputs, so that an exact fit
// exists.
struct Representable {
  std::vector<size_t> layers{2, 3};
  std::vector<double> inputs, targets, weights;
  explicit Representable(size_t num_samples) {
    inputs.resize(2 * num_samples);
    targets.resize(num_samples);
    weights.resize(13);
    FillRandomProblem(11, 1.0, &inputs, &targets, &weights);
    for (double& x : inputs) x = 3.0 * x + 5.0;  // not standardised
    ann::GenericEvaluator<double> net(layers);
    net.set_weights(weights.data());
    const Eigen::MatrixXd out = net.Evaluate(Eigen::Map<const Eigen::MatrixXd>(
        inputs.data(), 2, static_cast<Eigen::Index>(num_samples)));
    for (size_t k = 0; k < num_samples; ++k)
      targets[k] = 10.0 * out(0, k) - 4.0;
  }
  TrainLMOptions Options() const {
    TrainLMOptions options;
    options.layers = layers;
    return options;
  }
  LocalSamples Samples() const {
    LocalSamples samples;
    samples.inputs = inputs.data();
    samples.targets = targets.data();
    samples.num_samples = targets.size();
    return samples;
  }
};

double RawMse(const std::vector<size_t>& layers, const std::vector<double>& w,
              const std::vector<double>& inputs,
              const std::vector<double>& targets) {
  ann::GenericEvaluator<double> net(layers);
  net.set_weights(w.data());
  const auto n = static_cast<Eigen::Index>(targets.size());
  const Eigen::MatrixXd out = net.Evaluate(Eigen::Map<const Eigen::MatrixXd>(
      inputs.data(), static_cast<Eigen::Index>(layers[0]), n));
  double sum = 0.0;
  for (Eigen::Index k = 0; k < n; ++k) {
    const double r = out(0, k) - targets[static_cast<size_t>(k)];
    sum += r * r;
  }
  return sum / static_cast<double>(n);
}

TEST(TrainLM, RepresentableProblemTrainsToZeroCost) {
  const Representable problem(400);
  TrainLMOptions options = problem.Options();
  const LocalSamples samples = problem.Samples();
  // Near the generating weights (the output layer carries the 10x, -4).
  options.weights = problem.weights;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (double& w : options.weights) w += noise(rng);
  for (size_t k = 9; k < 13; ++k) options.weights[k] *= 10.0;
  options.weights[9] -= 4.0;
  options.max_iterations = 200;
  options.tolerance = 0.0;
  TrainLMResult result;
  ASSERT_TRUE(TrainLM(options, samples, &result).ok());
  const double cost =
      0.5 *
      RawMse(problem.layers, result.weights, problem.inputs, problem.targets) *
      static_cast<double>(problem.targets.size());
  EXPECT_LT(cost, 1e-20) << result.message << " after " << result.iterations;
}

// The folded weights on raw inputs give the mse the trainer reports, and
// every record's mse is that of the weights of its iteration.
TEST(TrainLM, FoldedScalingReproducedOnRawInputs) {
  const Representable problem(300);
  for (size_t batch : {size_t{0}, size_t{64}}) {
    TrainLMOptions options = problem.Options();
    const LocalSamples samples = problem.Samples();
    options.seed = 4;
    options.max_iterations = 8;
    options.batch_size = batch;
    TrainLMResult result;
    ASSERT_TRUE(TrainLM(options, samples, &result).ok());
    const double mse =
        RawMse(problem.layers, result.weights, problem.inputs, problem.targets);
    EXPECT_NEAR(result.mse, mse, 1e-10 * mse);
    EXPECT_NEAR(result.loss, mse / 2, 1e-10 * mse);
    EXPECT_LT(mse, result.history.front().mse);
  }
}

// Every row in exactly one batch, none above the size asked, as few batches
// as that allows, and sizes within one of each other (7509 rows in batches
// of 2500 used to leave a batch of 9).
TEST(TrainLM, BatchesSplitThePassEvenly) {
  const struct {
    size_t rows, size, count;
  } cases[] = {{7509, 2500, 4}, {7500, 2500, 3}, {10, 3, 4}, {5, 5, 1},
               {5, 7, 1},       {1, 1, 1},       {3, 1, 3}};
  for (const auto& c : cases) {
    const BatchSplit split(c.rows, c.size);
    ASSERT_EQ(split.count, c.count) << c.rows << " / " << c.size;
    EXPECT_EQ(split.begin(0), 0u);
    EXPECT_EQ(split.begin(split.count), c.rows);
    size_t least = c.rows, most = 0;
    for (size_t b = 0; b < split.count; ++b) {
      const size_t size = split.begin(b + 1) - split.begin(b);
      least = std::min(least, size);
      most = std::max(most, size);
    }
    EXPECT_LE(most, c.size);
    EXPECT_LE(most - least, 1u);
    EXPECT_GE(least, 1u);
  }
}

// JᵀJ thinned only where at least 5 samples per weight stay in it, to a
// third at most.
TEST(TrainLM, CurvatureThinnedWhereSamplesAreMany) {
  const struct {
    size_t samples, parameters, stride;
  } cases[] = {{7509, 381, 3}, {2250, 241, 1},  {1000, 100, 2},
               {999, 100, 1},  {100000, 31, 3}, {0, 0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(CurvatureStride(c.samples, c.parameters), c.stride)
        << c.samples << " samples, " << c.parameters << " weights";
  }
}

TEST(TrainLM, SameWeightsForAnyThreadCount) {
  std::vector<double> inputs(3 * 5000), targets(5000), unused(1);
  FillRandomProblem(2, 1.0, &inputs, &targets, &unused);
  for (size_t k = 0; k < 5000; ++k) {
    targets[k] =
        std::sin(inputs[3 * k]) * inputs[3 * k + 1] + inputs[3 * k + 2];
  }
  for (size_t batch : {size_t{0}, size_t{700}}) {
    std::vector<std::vector<double>> results;
    for (int threads : {1, 2, 3}) {
      TrainLMOptions options;
      options.layers = {3, 12, 4};
      LocalSamples samples;
      samples.inputs = inputs.data();
      samples.targets = targets.data();
      samples.num_samples = 5000;
      options.seed = 99;
      options.num_starts = 2;
      options.max_iterations = 6;
      options.batch_size = batch;
      options.num_threads = threads;
      TrainLMResult result;
      ASSERT_TRUE(TrainLM(options, samples, &result).ok());
      results.push_back(result.weights);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
  }
}

TEST(TrainLM, LowestOfSeveralStartsWins) {
  const Representable problem(200);
  TrainLMOptions options = problem.Options();
  const LocalSamples samples = problem.Samples();
  options.seed = 1;
  options.max_iterations = 3;
  options.num_threads = 2;
  std::vector<double> finals(4, -1.0);
  options.num_starts = 4;
  options.callback = [&](const IterationRecord& r) {
    finals[r.start] = r.loss;  // the last record of each start
    return true;
  };
  TrainLMResult result;
  ASSERT_TRUE(TrainLM(options, samples, &result).ok());
  for (double f : finals) EXPECT_LE(result.loss, f);
  EXPECT_EQ(result.loss, finals[result.best_start]);
  EXPECT_EQ(result.history.back().start, result.best_start);
}

TEST(TrainLM, CallbackStopsAllStarts) {
  const Representable problem(100);
  TrainLMOptions options = problem.Options();
  const LocalSamples samples = problem.Samples();
  options.num_starts = 3;
  options.num_threads = 3;
  int calls = 0;
  options.callback = [&](const IterationRecord&) {
    ++calls;
    return false;
  };
  TrainLMResult result;
  ASSERT_TRUE(TrainLM(options, samples, &result).ok());
  EXPECT_EQ(result.reason, StopReason::kCallback);
  // Each start stops at the record after which it was told to.
  EXPECT_LE(calls, 3);
  EXPECT_EQ(result.iterations, 0u);
}

// An interrupt or the time limit ends a run within a block of work, also
// in the middle of the start's first evaluation or of a mini-batch pass
// (each of which takes far longer than the 20 ms before the first poll),
// and the weights returned are the best reached: here the warm start's.
TEST(TrainLM, StopsWithinABlockOfWork) {
  const size_t num_samples = 30000;
  std::vector<double> inputs(4 * num_samples), targets(num_samples),
      weights(193);
  FillRandomProblem(9, 0.3, &inputs, &targets, &weights);
  for (const bool time_limit : {false, true}) {
    for (const size_t batch : {size_t{0}, size_t{1}}) {
      TrainLMOptions options;
      options.layers = {4, 32};
      LocalSamples samples;
      samples.inputs = inputs.data();
      samples.targets = targets.data();
      samples.num_samples = num_samples;
      options.weights = weights;
      options.batch_size = batch;
      options.max_iterations = 1000;
      options.tolerance = 0.0;
      int polls = 0;
      if (time_limit) {
        options.time_limit = 0.02;
      } else {
        options.interrupt = [&] { return ++polls == 1; };
      }
      TrainLMResult result;
      ASSERT_TRUE(TrainLM(options, samples, &result).ok());
      EXPECT_EQ(result.reason,
                time_limit ? StopReason::kTimeLimit : StopReason::kCallback);
      EXPECT_EQ(result.iterations, 0u);
      EXPECT_LE(result.history.size(), 1u);
      EXPECT_EQ(polls, time_limit ? 0 : 1);
      for (size_t k = 0; k < weights.size(); ++k) {
        EXPECT_NEAR(result.weights[k], weights[k],
                    1e-9 * (1 + std::abs(weights[k])));
      }
    }
  }
}

TEST(TrainLM, CallbackExceptionPropagates) {
  const Representable problem(100);
  for (int threads : {1, 2}) {
    TrainLMOptions options = problem.Options();
    const LocalSamples samples = problem.Samples();
    options.num_starts = 2;
    options.num_threads = threads;
    options.callback = [](const IterationRecord& r) -> bool {
      if (r.iteration == 2) throw std::runtime_error("from the callback");
      return true;
    };
    TrainLMResult result;
    EXPECT_THROW(static_cast<void>(TrainLM(options, samples, &result)),
                 std::runtime_error);
  }
}

// A penalty far above the data's pull leaves only the biases: the network
// predicts the targets' mean, and the penalised objective is below that of
// the unpenalised fit's weights.
TEST(TrainLM, HeavyPenaltyLeavesTheMean) {
  const Representable problem(200);
  TrainLMOptions options = problem.Options();
  const LocalSamples samples = problem.Samples();
  options.seed = 3;
  options.alpha = 1e9;
  TrainLMResult result;
  ASSERT_TRUE(TrainLM(options, samples, &result).ok());
  double mean = 0.0, variance = 0.0;
  for (double t : problem.targets) mean += t / 200.0;
  for (double t : problem.targets) variance += (t - mean) * (t - mean) / 200.0;
  EXPECT_NEAR(result.mse, variance, 1e-4 * variance);
  ann::GenericEvaluator<double> net(problem.layers);
  net.set_weights(result.weights.data());
  const Eigen::MatrixXd out = net.Evaluate(
      Eigen::Map<const Eigen::MatrixXd>(problem.inputs.data(), 2, 200));
  EXPECT_LT((out.array() - mean).abs().maxCoeff(), 1e-3 * std::sqrt(variance));
}

// With held-out samples the weights returned are those of the lowest
// validation error seen (measured here on raw inputs), of the best start,
// and a stalled validation error ends training.
TEST(TrainLM, ValidationKeepsTheBestWeights) {
  // Few noisy samples for a wide network: the validation error turns up.
  std::vector<double> inputs(2 * 30), targets(30), held_inputs(2 * 300),
      held_targets(300), unused(1);
  FillRandomProblem(21, 1.0, &inputs, &targets, &unused);
  FillRandomProblem(22, 1.0, &held_inputs, &held_targets, &unused);
  const auto truth = [](double a, double b) { return std::sin(2 * a) * b; };
  std::mt19937_64 rng(8);
  std::normal_distribution<double> noise(0.0, 0.3);
  for (size_t k = 0; k < 30; ++k) {
    targets[k] = truth(inputs[2 * k], inputs[2 * k + 1]) + noise(rng);
  }
  for (size_t k = 0; k < 300; ++k) {
    held_targets[k] = truth(held_inputs[2 * k], held_inputs[2 * k + 1]);
  }
  TrainLMOptions options;
  options.layers = {2, 12};
  LocalSamples samples;
  samples.inputs = inputs.data();
  samples.targets = targets.data();
  samples.num_samples = 30;
  samples.validation_inputs = held_inputs.data();
  samples.validation_targets = held_targets.data();
  samples.num_validation = 300;
  options.num_starts = 2;
  options.num_threads = 2;
  options.seed = 5;
  options.tolerance = 1e-3;
  TrainLMResult result;
  ASSERT_TRUE(TrainLM(options, samples, &result).ok());
  EXPECT_EQ(result.reason, StopReason::kValidation) << result.message;
  double lowest = INFINITY;
  for (const IterationRecord& r : result.history) {
    lowest = std::min(lowest, r.validation_mse);
  }
  EXPECT_EQ(result.validation_mse, lowest);
  EXPECT_LT(lowest, result.history.back().validation_mse);
  EXPECT_NEAR(RawMse(options.layers, result.weights, held_inputs, held_targets),
              lowest, 1e-10 * lowest);
  // The training mse is that of the kept weights, not of the last step.
  EXPECT_NEAR(RawMse(options.layers, result.weights, inputs, targets),
              result.mse, 1e-10 * result.mse);
}

// An absolute tolerance ends a fit heading to zero error, which a relative
// one would follow to max_iterations: the last window gained at most
// tolerance per sample on standardised targets.
TEST(TrainLM, AbsoluteToleranceEndsExactFits) {
  const Representable problem(300);
  TrainLMOptions options = problem.Options();
  const LocalSamples samples = problem.Samples();
  options.seed = 2;
  options.max_iterations = 400;
  options.relative_tolerance = false;
  options.tolerance = 1e-9;
  options.tolerance_window = 4;
  TrainLMResult result;
  ASSERT_TRUE(TrainLM(options, samples, &result).ok());
  ASSERT_EQ(result.reason, StopReason::kTolerance) << result.message;
  double mean = 0.0, variance = 0.0;
  for (double t : problem.targets) mean += t / 300.0;
  for (double t : problem.targets) variance += (t - mean) * (t - mean) / 300.0;
  const auto& h = result.history;
  const double gain = h[h.size() - 5].loss - h.back().loss;
  EXPECT_LE(gain / variance, 1e-9);
  EXPECT_GT((h[h.size() - 6].loss - h[h.size() - 2].loss) / variance, 1e-9);
}

TEST(TrainLM, Refusals) {
  const Representable problem(10);
  const double nan = std::nan("");
  std::vector<double> bad_inputs = problem.inputs;
  bad_inputs[7] = nan;
  std::vector<double> bad_targets = problem.targets;
  bad_targets[4] = -INFINITY;
  struct Row {
    std::function<void(TrainLMOptions*, LocalSamples*)> change;
    std::string message;
  };
  using O = TrainLMOptions;
  using S = LocalSamples;
  const std::vector<Row> rows = {
      {[](O* o, S*) { o->layers.clear(); },
       "The layer list is empty: it must give at least the number of inputs"},
      {[](O* o, S*) { o->layers = {0, 3}; },
       "The network needs at least one input"},
      {[](O*, S* s) { s->num_samples = 0; },
       "No samples: inputs and targets are empty"},
      {[](O* o, S*) { o->num_threads = 0; },
       "TrainLMOptions::num_threads must be between 1 and 1024, got 0"},
      {[](O* o, S*) { o->num_threads = 1025; },
       "TrainLMOptions::num_threads must be between 1 and 1024, got 1025"},
      {[](O* o, S*) { o->num_starts = 0; },
       "TrainLMOptions::num_starts and tolerance_window must be at least 1"},
      {[](O* o, S*) { o->tolerance_window = 0; },
       "TrainLMOptions::num_starts and tolerance_window must be at least 1"},
      {[](O* o, S*) { o->loss_scale = 0.0; },
       "TrainLMOptions::loss_scale must be between 1e-150 and 1e150, got 0"},
      {[](O* o, S*) { o->tolerance = -1.0; },
       "TrainLMOptions::tolerance must be a non-negative number"},
      {[](O* o, S*) { o->likelihood_tolerance = std::nan(""); },
       "TrainLMOptions::likelihood_tolerance must be a non-negative number"},
      {[](O* o, S*) { o->alpha = -1.0; },
       "TrainLMOptions::alpha must be a non-negative finite number, got -1"},
      {[&](O*, S* s) { s->inputs = bad_inputs.data(); },
       "inputs contain NaN or infinity (sample 3, input 1)"},
      {[&](O*, S* s) { s->targets = bad_targets.data(); },
       "targets contain NaN or infinity (sample 4)"},
      {[&](O* o, S*) {
         o->weights.assign(13, 0.0);
         o->weights[12] = nan;
       },
       "weights contain NaN or infinity (index 12)"},
      {[](O* o, S*) { o->weights.assign(12, 0.0); },
       "weights has 12 values, the network has 13 parameters"},
      {[&](O*, S* s) {
         s->validation_inputs = problem.inputs.data();
         s->validation_targets = bad_targets.data();
         s->num_validation = 5;
       },
       "validation targets contain NaN or infinity (sample 4)"},
  };
  for (const Row& row : rows) {
    TrainLMOptions options = problem.Options();
    LocalSamples samples = problem.Samples();
    row.change(&options, &samples);
    TrainLMResult result;
    const Status status = TrainLM(options, samples, &result);
    EXPECT_EQ(status.code(), Status::Code::kInvalidArgument);
    EXPECT_EQ(status.message(), row.message);
  }
}

// Sizes no index can hold throw; networks too large for the machine's free
// memory are refused before any allocation: on either path (P x P matrices
// formed, or a few P-vectors without them).
TEST(TrainLM, ImpossibleSizesAreRefused) {
  const Representable problem(10);
  TrainLMOptions options = problem.Options();
  const LocalSamples samples = problem.Samples();
  options.layers = {2, size_t{1} << 62};
  TrainLMResult result;
  EXPECT_THROW(static_cast<void>(TrainLM(options, samples, &result)),
               std::bad_alloc);
  for (const auto& [width, solver] :
       {std::pair{size_t{1} << 40, LinearSolver::kAuto},
        std::pair{size_t{1} << 20, LinearSolver::kDense}}) {
    options.layers = {2, width};
    options.linear_solver = solver;
    const Status status = TrainLM(options, samples, &result);
    EXPECT_EQ(status.code(), Status::Code::kResourceExhausted);
    EXPECT_NE(status.message().find("more than the"), std::string::npos)
        << status.message();
  }
}

}  // namespace
}  // namespace lm
}  // namespace kelvane

namespace kelvane {
namespace lm {
namespace {

// The covariance from the curvature at the optimum: for a model linear in
// its weights (no hidden layer) it is exactly σ² (XᵀX + penalty)⁻¹ in the
// raw weights, with σ² = Σr² / (N - γ).
TEST(TrainLM, UncertaintyOfALinearModel) {
  const size_t n = 200;
  std::vector<double> inputs(2 * n), targets(n), unused;
  FillRandomProblem(4, 1.0, &inputs, &targets, &unused);
  for (size_t k = 0; k < n; ++k) {
    targets[k] += 3.0 * inputs[2 * k] - inputs[2 * k + 1];
  }
  TrainLMOptions options;
  options.layers = {2};
  LocalSamples samples;
  samples.inputs = inputs.data();
  samples.targets = targets.data();
  samples.num_samples = n;
  TrainLMResult result;
  ASSERT_TRUE(TrainLM(options, samples, &result).ok());
  // The matrix the factor stands for: S + V diag(s) Vᵀ.
  const CovarianceFactor& factor = result.uncertainty.covariance;
  const auto rank = static_cast<Eigen::Index>(factor.weights.size());
  ASSERT_EQ(factor.vectors.size(), 3u * factor.weights.size());
  const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic,
                                       Eigen::RowMajor>>
      vectors(factor.vectors.data(), 3, rank);
  const Eigen::Map<const Eigen::VectorXd> signs(factor.weights.data(), rank);
  Eigen::MatrixXd got = vectors * signs.asDiagonal() * vectors.transpose();
  for (size_t e = 0; e < factor.values.size(); ++e) {
    got(factor.rows[e], factor.cols[e]) += factor.values[e];
  }
  // Least squares by hand, on raw inputs, with the bias first.
  Eigen::MatrixXd design(n, 3);
  Eigen::VectorXd y(n);
  for (size_t k = 0; k < n; ++k) {
    design.row(static_cast<Eigen::Index>(k)) << 1.0, inputs[2 * k],
        inputs[2 * k + 1];
    y[static_cast<Eigen::Index>(k)] = targets[k];
  }
  const Eigen::MatrixXd gram = design.transpose() * design;
  const Eigen::VectorXd fitted = gram.ldlt().solve(design.transpose() * y);
  const double noise = (y - design * fitted).squaredNorm() / (n - 3.0);
  const Eigen::MatrixXd expected = noise * gram.inverse();
  ASSERT_EQ(result.uncertainty.noise_variance.size(), 1u);
  EXPECT_NEAR(result.uncertainty.noise_variance[0], noise, 1e-9 * noise);
  EXPECT_NEAR(result.effective_parameters, 3.0, 1e-9);
  EXPECT_LE((got - expected).cwiseAbs().maxCoeff(),
            1e-8 * expected.cwiseAbs().maxCoeff());
}

}  // namespace
}  // namespace lm
}  // namespace kelvane
