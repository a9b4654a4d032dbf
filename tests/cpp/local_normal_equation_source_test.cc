#include "lm/local_normal_equation_source.h"

#include <ceres/loss_function.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ann/train_evaluator.h"
#include "lm/sparse_first_layer.h"
#include "random_fill.h"

namespace kelvane {
namespace lm {
namespace {

using Net = LocalNormalEquationSource::Net;

struct Case {
  std::vector<size_t> layers;
  size_t num_samples;
  bool huber;
};

class NormalEquationsTest : public ::testing::TestWithParam<Case> {};

// JᵀJ, Jᵀr and F against the explicit N x P Jacobian of the training
// evaluator (itself checked against finite differences), with a scaling of
// inputs and targets applied by hand and an optional robust loss.
TEST_P(NormalEquationsTest, MatchExplicitJacobian) {
  const Case& c = GetParam();
  const Net net(c.layers);
  const size_t n = c.layers[0];
  const size_t p = net.num_parameters();
  std::vector<double> inputs(n * c.num_samples), targets(c.num_samples),
      weights(p);
  FillRandomProblem(7, 0.7, &inputs, &targets, &weights);
  for (double& t : targets) t = 3.0 * t + 1.0;

  Scaling scaling;
  for (size_t i = 0; i < n; ++i) {
    scaling.input_scale.push_back(0.5 + 0.25 * static_cast<double>(i));
    scaling.input_offset.push_back(-0.1 * static_cast<double>(i));
  }
  scaling.target_scale = {0.4};
  scaling.target_offset = {-0.3};
  std::vector<double> scaled_inputs = inputs, scaled_targets = targets;
  for (size_t k = 0; k < c.num_samples; ++k) {
    for (size_t i = 0; i < n; ++i) {
      double& x = scaled_inputs[k * n + i];
      x = x * scaling.input_scale[i] + scaling.input_offset[i];
    }
    scaled_targets[k] = targets[k] * 0.4 - 0.3;
  }
  const ann::TrainEvaluator reference(c.layers, scaled_inputs.data(),
                                      scaled_targets.data(), c.num_samples);
  std::vector<double> residuals(c.num_samples), jacobian(c.num_samples * p);
  reference.EvaluateImpl(weights.data(), residuals.data(), true,
                         jacobian.data());
  using RowMajor =
      Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<RowMajor> j(jacobian.data(),
                         static_cast<Eigen::Index>(c.num_samples),
                         static_cast<Eigen::Index>(p));
  Eigen::Map<Eigen::VectorXd> r(residuals.data(),
                                static_cast<Eigen::Index>(c.num_samples));

  // Ceres's own loss is the reference for the trainer's.
  ceres::HuberLoss huber(0.5);
  const RobustLoss loss(Loss::kHuber, 0.5);
  Eigen::VectorXd weight = Eigen::VectorXd::Ones(r.size());
  double expected_cost = 0.0;
  for (Eigen::Index k = 0; k < r.size(); ++k) {
    if (c.huber) {
      double rho[3];
      const double raw = r[k] / 0.4;
      huber.Evaluate(raw * raw, rho);
      expected_cost += 0.5 * 0.16 * rho[0];
      weight[k] = rho[1];
    } else {
      expected_cost += 0.5 * r[k] * r[k];
    }
  }
  const Eigen::MatrixXd jtj = j.transpose() * weight.asDiagonal() * j;
  const Eigen::VectorXd jtr = j.transpose() * weight.asDiagonal() * r;

  for (int threads : {1, 3}) {
    parallel::ThreadPool pool(threads);
    LocalNormalEquationSource source(&net, inputs.data(), targets.data(),
                                     c.num_samples, &scaling,
                                     c.huber ? &loss : nullptr, &pool);
    NormalEquations eq;
    source.Evaluate(weights.data(), &eq);
    const double scale = jtj.cwiseAbs().maxCoeff();
    const Eigen::MatrixXd lower = eq.jtj.triangularView<Eigen::Lower>();
    const Eigen::MatrixXd expected_lower = jtj.triangularView<Eigen::Lower>();
    EXPECT_LE((lower - expected_lower).cwiseAbs().maxCoeff(), 1e-11 * scale);
    EXPECT_LE((eq.jtr - jtr).cwiseAbs().maxCoeff(),
              1e-11 * (1.0 + jtr.cwiseAbs().maxCoeff()));
    EXPECT_NEAR(eq.cost, expected_cost, 1e-11 * expected_cost);
    EXPECT_NEAR(eq.sum_squares, r.squaredNorm(), 1e-11 * r.squaredNorm());
    EXPECT_EQ(eq.count, c.num_samples);
    const CostSummary cost = source.Cost(weights.data());
    EXPECT_NEAR(cost.cost, expected_cost, 1e-11 * expected_cost);
    EXPECT_EQ(cost.count, c.num_samples);

    // At stride 3, JᵀJ from the rows of every third block, scaled to all
    // rows; the gradient and the objective from every row still.
    const size_t block = LocalNormalEquationSource::BlockRows(p);
    Eigen::MatrixXd thinned = Eigen::MatrixXd::Zero(jtj.rows(), jtj.cols());
    size_t kept = 0;
    for (size_t k = 0; k < c.num_samples; ++k) {
      if ((k / block) % 3 != 0) continue;
      const auto row = j.row(static_cast<Eigen::Index>(k));
      thinned += weight[static_cast<Eigen::Index>(k)] * row.transpose() * row;
      ++kept;
    }
    thinned *= static_cast<double>(c.num_samples) / static_cast<double>(kept);
    source.set_curvature_stride(3);
    NormalEquations thin;
    source.Evaluate(weights.data(), &thin);
    source.set_curvature_stride(1);
    const Eigen::MatrixXd thin_lower = thin.jtj.triangularView<Eigen::Lower>();
    const Eigen::MatrixXd thinned_lower =
        thinned.triangularView<Eigen::Lower>();
    EXPECT_LE((thin_lower - thinned_lower).cwiseAbs().maxCoeff(),
              1e-11 * scale);
    EXPECT_LE((thin.jtr - jtr).cwiseAbs().maxCoeff(),
              1e-11 * (1.0 + jtr.cwiseAbs().maxCoeff()));
    EXPECT_NEAR(thin.cost, expected_cost, 1e-11 * expected_cost);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Topologies, NormalEquationsTest,
    ::testing::Values(Case{{3}, 50, false}, Case{{1, 20}, 3000, false},
                      Case{{2, 5, 3}, 2500, true}, Case{{4, 0}, 10, false},
                      Case{{10, 16}, 1, true}, Case{{5, 40}, 2049, false}));

// A thinned JᵀJ summed over two sources of the rows, each told where its
// rows sit among all and the share of the whole, is the one source's: a
// cluster's partitions thin it as a local fit does.
TEST(NormalEquationsThinned, SplitSourcesSumToTheWhole) {
  const std::vector<size_t> layers{3, 6};
  const Net net(layers);
  const size_t num_samples = 2500;
  const size_t split = 1001;  // within the first block (1,024 rows)
  std::vector<double> inputs(3 * num_samples), targets(num_samples),
      weights(net.num_parameters()), sample_weights(num_samples);
  FillRandomProblem(5, 0.5, &inputs, &targets, &weights);
  for (size_t k = 0; k < num_samples; ++k) {
    sample_weights[k] = 0.5 + static_cast<double>(k % 7);
  }
  Scaling scaling{{1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, {1.0}, {0.0}, {}};
  parallel::ThreadPool pool(2);
  LocalNormalEquationSource whole(&net, inputs.data(), targets.data(),
                                  num_samples, &scaling, nullptr, &pool);
  LocalNormalEquationSource head(&net, inputs.data(), targets.data(), split,
                                 &scaling, nullptr, &pool);
  LocalNormalEquationSource tail(&net, inputs.data() + 3 * split,
                                 targets.data() + split, num_samples - split,
                                 &scaling, nullptr, &pool);
  whole.set_sample_weights(sample_weights.data());
  head.set_sample_weights(sample_weights.data());
  tail.set_sample_weights(sample_weights.data() + split);
  tail.set_curvature_rows(split, 0.0);
  const auto [head_sampled, head_total] = head.CurvatureWeights(2);
  const auto [tail_sampled, tail_total] = tail.CurvatureWeights(2);
  const double share =
      (head_sampled + tail_sampled) / (head_total + tail_total);
  NormalEquations all, first, second;
  for (LocalNormalEquationSource* source : {&whole, &head, &tail}) {
    source->set_curvature_stride(2);
  }
  head.set_curvature_rows(0, share);
  tail.set_curvature_rows(split, share);
  whole.Evaluate(weights.data(), &all);
  head.Evaluate(weights.data(), &first);
  tail.Evaluate(weights.data(), &second);
  const Eigen::MatrixXd summed =
      (first.jtj + second.jtj).triangularView<Eigen::Lower>();
  const Eigen::MatrixXd expected = all.jtj.triangularView<Eigen::Lower>();
  EXPECT_LE((summed - expected).cwiseAbs().maxCoeff(),
            1e-12 * expected.cwiseAbs().maxCoeff());
  EXPECT_LE((first.jtr + second.jtr - all.jtr).cwiseAbs().maxCoeff(),
            1e-12 * all.jtr.cwiseAbs().maxCoeff());
  // Unthinned, JᵀJ differs: the stride took effect.
  NormalEquations full;
  whole.set_curvature_stride(1);
  whole.Evaluate(weights.data(), &full);
  EXPECT_GT((full.jtj - all.jtj).cwiseAbs().maxCoeff(),
            1e-6 * expected.cwiseAbs().maxCoeff());
}

// A subset sums exactly the listed samples, in their order.
TEST(NormalEquationsSubset, EqualsTheSamplesAlone) {
  const std::vector<size_t> layers{2, 4};
  const Net net(layers);
  const size_t num_samples = 40;
  std::vector<double> inputs(2 * num_samples), targets(num_samples),
      weights(net.num_parameters());
  FillRandomProblem(3, 0.5, &inputs, &targets, &weights);
  Scaling scaling{{1.0, 1.0}, {0.0, 0.0}, {1.0}, {0.0}, {}};
  parallel::ThreadPool pool(2);
  LocalNormalEquationSource all(&net, inputs.data(), targets.data(),
                                num_samples, &scaling, nullptr, &pool);
  const std::vector<size_t> picked{39, 3, 17};
  all.SetSubset(picked.data(), picked.size());
  NormalEquations subset;
  all.Evaluate(weights.data(), &subset);

  std::vector<double> x, y;
  for (size_t k : picked) {
    x.insert(x.end(), {inputs[2 * k], inputs[2 * k + 1]});
    y.push_back(targets[k]);
  }
  LocalNormalEquationSource alone(&net, x.data(), y.data(), 3, &scaling,
                                  nullptr, &pool);
  NormalEquations direct;
  alone.Evaluate(weights.data(), &direct);
  EXPECT_EQ(subset.count, 3u);
  EXPECT_DOUBLE_EQ(subset.cost, direct.cost);
  EXPECT_LE((subset.jtr - direct.jtr).cwiseAbs().maxCoeff(), 1e-14);
}

// A stop is seen before every block: the sums end at the block where it
// came, and the source sums as before afterwards, on one thread or several.
TEST(NormalEquationsCancellation, StopsAtTheNextBlock) {
  const std::vector<size_t> layers{3, 8};
  const Net net(layers);
  const size_t num_samples =
      20 * LocalNormalEquationSource::BlockRows(net.num_parameters());
  std::vector<double> inputs(3 * num_samples), targets(num_samples),
      weights(net.num_parameters());
  FillRandomProblem(5, 0.5, &inputs, &targets, &weights);
  Scaling scaling{{1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, {1.0}, {0.0}, {}};
  for (int threads : {1, 2}) {
    parallel::ThreadPool pool(threads);
    LocalNormalEquationSource source(&net, inputs.data(), targets.data(),
                                     num_samples, &scaling, nullptr, &pool);
    NormalEquations before;
    source.Evaluate(weights.data(), &before);
    // The owning thread polls before each of its blocks: three summed,
    // stopped at the fourth. A request from elsewhere stops every thread at
    // its next block.
    int polls = 0;
    parallel::Cancellation stop(
        0.0, [&] { return ++polls == 4; },
        parallel::Cancellation::Clock::duration(0));
    if (threads > 1) stop.Cancel();
    source.set_cancellation(&stop);
    NormalEquations cut;
    EXPECT_THROW(source.Evaluate(weights.data(), &cut), parallel::Cancelled);
    EXPECT_EQ(polls, threads == 1 ? 4 : 0);
    EXPECT_THROW(source.Cost(weights.data()), parallel::Cancelled);
    source.set_cancellation(nullptr);
    NormalEquations after;
    source.Evaluate(weights.data(), &after);
    EXPECT_EQ(after.count, num_samples);
    EXPECT_EQ(after.cost, before.cost);
    EXPECT_EQ(after.jtr, before.jtr);
  }
}

// The first layer's sums over the non-zeros of sparse inputs
// (SparseFirstLayer), which the source takes where they pay.

struct SparseCase {
  std::vector<size_t> layers;
  size_t outputs;
  int threads;
  size_t stride;
  bool weighted;  // sample weights and a robust loss
};

class SparseFirstLayerTest : public ::testing::TestWithParam<SparseCase> {};

constexpr size_t kSparseSamples = 300;

// kSparseSamples rows of 40 inputs: two numbers far from zero (one centred at
// 5), a column of zeros, one of exactly half zeros, and columns of about one
// non-zero in ten, some of them indicators and some not.
std::vector<double> SparseInputs(size_t d, size_t samples = kSparseSamples) {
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
  const SparseCase& c = GetParam();
  const Net net(c.layers, c.outputs);
  const size_t d = c.layers[0];
  const std::vector<double> inputs = SparseInputs(d);
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  std::vector<double> targets(kSparseSamples * c.outputs),
      weights(net.num_parameters()), sample_weights(kSparseSamples);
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
                                     kSparseSamples, &scaling,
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

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseFirstLayerTest,
    ::testing::Values(SparseCase{{40, 3}, 1, 1, 1, false},
                      SparseCase{{40, 3}, 2, 2, 1, true},
                      SparseCase{{40, 4, 3}, 1, 2, 2, true},
                      SparseCase{{40, 4, 3}, 3, 1, 3, false},
                      SparseCase{{40}, 2, 2, 1, true}));

// Inputs without zeros keep the rank updates.
TEST(SparseFirstLayerChoice, DenseInputsKeepRankUpdates) {
  const ann::Layout layout({40, 3});
  std::vector<double> inputs = SparseInputs(40);
  for (double& x : inputs) x += 1.0;
  EXPECT_EQ(SparseFirstLayer::Of(layout, inputs.data(), kSparseSamples),
            nullptr);
  inputs = SparseInputs(40);
  EXPECT_NE(SparseFirstLayer::Of(layout, inputs.data(), kSparseSamples),
            nullptr);
}

// Sums of several segments are the same, to the bit, on any number of
// threads.
TEST(SparseFirstLayerThreads, DoNotChangeTheSums) {
  const size_t samples = 3000;  // three segments
  const Net net({40, 3});
  const std::vector<double> inputs = SparseInputs(40, samples);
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
